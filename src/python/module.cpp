/*
 * Builds the tarnwick Python extension module, setting its version, binding the manager, then
 * installing the exit gate.
 */
#include <pybind11/pybind11.h>

#include "python/exit_gate.h"
#include "python/manager.h"

PYBIND11_MODULE(tarnwick, m) {
  m.attr("__version__") = "0.0.9";
  tarnwick::python::bind_manager(m);
  tarnwick::python::install_exit_gate();
}
