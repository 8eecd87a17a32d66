/*
 * Converts Python argument objects to C++ values with the messages users see. Integers first go
 * through __index__ (as_index), then through PyLong_AsLongLong or PyLong_AsUnsignedLongLong. The
 * 32-bit conversions range-check the signed 64-bit value and raise the same OverflowError text for
 * anything outside it. A TypeError is rewritten with the argument's name by raise_type_error, and
 * any other Python error already set is rethrown unchanged.
 */
#include "python/convert.h"

#include <limits>

namespace py = pybind11;

namespace tarnwick::python {
namespace {

[[noreturn]] void raise_type_error(const char* name, const std::string& message) {
  throw py::type_error("argument '" + std::string(name) + "': " + message);
}

// The int behind value (through __index__), or a TypeError naming the
// argument.
py::object as_index(py::handle value, const char* name) {
  // PyNumber_Index returns a new reference, or null with an error set. Only a TypeError is
  // reworded; errors raised inside a user's __index__ pass through as they are.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(name, "'" + type_name(value) + "' object cannot be interpreted as an integer");
    }
    throw py::error_already_set();
  }
  // Stolen, because PyNumber_Index handed over a new reference.
  return py::reinterpret_steal<py::object>(index);
}

// A signed 64-bit value, or the host's OverflowError beyond it.
long long as_i64(py::handle value, const char* name) {
  const py::object index = as_index(value, name);
  const long long v = PyLong_AsLongLong(index.ptr());
  // -1 is both a valid result and the error sentinel, so PyErr_Occurred tells them apart. For
  // example, -1 is returned, while 2**63 raises the host's OverflowError.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

[[noreturn]] void raise_narrow_overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw py::error_already_set();
}

}  // namespace

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

std::string to_str(py::handle value, const char* name) {
  // Only str and its subclasses pass; nothing is converted with str().
  if (!PyUnicode_Check(value.ptr())) raise_type_error(name, "expected str, not " + type_name(value));
  Py_ssize_t size = 0;
  // The size keeps embedded NUL characters in the result. A string that cannot be encoded as UTF-8
  // fails here with the error Python set.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> to_optional_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return to_str(value, name);
}

std::uint64_t to_u64(py::handle value, const char* name) {
  const py::object index = as_index(value, name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // A negative int also ends here, because PyLong_AsUnsignedLongLong raises OverflowError for it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::uint64_t to_step(py::handle value, const char* name) {
  const py::object index = as_index(value, name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Only an overflow becomes the ValueError; -1 gives "... got -1". Other errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::value_error(std::string(name) + " must be a whole number from 0 to 18446744073709551615, got " +
                          std::string(py::str(index)));
  }
  return v;
}

std::string to_path(py::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr())) return to_str(value, name);
  // __fspath__ is looked up on the type, as os.fspath does, so bytes and other non-PathLike values
  // are rejected with the argument's name.
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__fspath__")) {
    raise_type_error(name, "expected str or os.PathLike, not " + type_name(value));
  }
  const py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
  if (!path) throw py::error_already_set();
  // A PathLike whose __fspath__ returns bytes is rejected here.
  if (!PyUnicode_Check(path.ptr())) {
    raise_type_error(name, "expected a path given as str, not " + type_name(path));
  }
  return to_str(path, name);
}

std::optional<std::uint64_t> to_optional_u64(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return to_u64(value, name);
}

std::uint32_t to_u32(py::handle value, const char* name) {
  const long long v = as_i64(value, name);
  // 2**63 already fails inside as_i64. -1 and 2**32 reach this check, and both raise the same
  // OverflowError message.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) raise_narrow_overflow();
  return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32(py::handle value, const char* name) {
  const long long v = as_i64(value, name);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    raise_narrow_overflow();
  }
  return static_cast<std::int32_t>(v);
}

double to_f64(py::handle value, const char* name) {
  // PyFloat_AsDouble also takes ints and objects with __float__ or __index__. An int too large for
  // a double raises OverflowError, which is passed on.
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(name, "must be real number, not " + type_name(value));
    }
    throw py::error_already_set();
  }
  return v;
}

bool to_bool(py::handle value, const char* name) {
  // Only True or False are accepted, so 0 and 1 are refused. The identity test works because bool
  // has just these two instances.
  if (!PyBool_Check(value.ptr())) raise_type_error(name, "expected bool, not " + type_name(value));
  return value.ptr() == Py_True;
}

}  // namespace tarnwick::python
