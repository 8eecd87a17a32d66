#include "python/exit_gate.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "coordinator/coordinator.h"

namespace py = pybind11;

namespace tarnwick::python {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable emptied;
  std::size_t inside = 0;  // calls that released the GIL; guarded by mutex
  bool closed = false;     // guarded by mutex, changed with the GIL held

  std::mutex coordinators_mutex;
  std::vector<Coordinator*> coordinators;  // guarded by coordinators_mutex
};

// Never destroyed: daemon threads may still hold it while the process's
// static destructors run.
Gate& gate() {
  static Gate* const instance = new Gate;
  return *instance;
}

// The atexit handler; GIL held.
void close_gate() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
  }
  PyThreadState* const state = PyEval_SaveThread();
  {
    // The exit never waits on a bucket: a sync or restore in flight (a
    // daemon thread's, or the syncer's) ends now, and the bucket is left as
    // a later sync finds it.
    std::lock_guard lock(g.coordinators_mutex);
    for (Coordinator* coordinator : g.coordinators) coordinator->interrupt_remote();
  }
  {
    std::unique_lock lock(g.mutex);
    g.emptied.wait(lock, [&] { return g.inside == 0; });
  }
  {
    // Held while waiting so no coordinator is destroyed meanwhile; nothing
    // that holds it needs the GIL.
    std::lock_guard lock(g.coordinators_mutex);
    for (Coordinator* coordinator : g.coordinators) coordinator->wait_idle();
  }
  PyEval_RestoreThread(state);
}

}  // namespace

WithoutGil::WithoutGil() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.closed) return;
    ++g.inside;
  }
  state_ = PyEval_SaveThread();
}

WithoutGil::~WithoutGil() {
  if (state_ == nullptr) return;
  // The GIL is taken back before the call stops counting: until the count
  // is zero the exit handler has not returned, so finalization has not
  // begun and taking the GIL cannot end the thread.
  PyEval_RestoreThread(state_);
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.inside == 0) g.emptied.notify_all();
}

void track_coordinator(Coordinator& coordinator) {
  Gate& g = gate();
  std::lock_guard lock(g.coordinators_mutex);
  g.coordinators.push_back(&coordinator);
}

void untrack_coordinator(Coordinator& coordinator) {
  Gate& g = gate();
  std::lock_guard lock(g.coordinators_mutex);
  g.coordinators.erase(std::find(g.coordinators.begin(), g.coordinators.end(), &coordinator));
}

void install_exit_gate() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
}

}  // namespace tarnwick::python
