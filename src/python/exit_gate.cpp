#include "python/exit_gate.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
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

// Set by the SIGINT handler the exit installs while it waits for a save.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_sigint(int) { interrupted.store(true); }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", std::max(seconds, 1.0));
  return text;
}

std::string what_is_saved(const SaveInFlight& save) {
  return save.rank_share ? "this rank's share of snapshot " + save.id.to_string()
                         : "step " + std::to_string(save.step);
}

// The one line of a wait that lasts: which save, and how long it may take
// judging by the previous one.
void announce_wait(const char* when, const std::optional<SaveInFlight>& save) {
  if (!save) {
    std::fprintf(stderr, "[Tarnwick] %s: waiting for a background save; Ctrl-C gives it up\n", when);
    return;
  }
  const double running =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - save->began).count();
  std::string left;
  if (save->previous_took && save->previous_bytes > 0) {
    const double previous = std::chrono::duration<double>(*save->previous_took).count();
    left = "about " + seconds_text(previous * static_cast<double>(save->bytes) /
                                       static_cast<double>(save->previous_bytes) - running) +
           " left, judging by the previous save";
  } else {
    left = seconds_text(running) + " in, no earlier save to judge how long it takes";
  }
  std::fprintf(stderr, "[Tarnwick] %s: waiting for the background save of %s (%.1f MiB, %s); Ctrl-C gives it up\n",
               when, what_is_saved(*save).c_str(), static_cast<double>(save->bytes) / (1 << 20), left.c_str());
}

// No snapshot of coordinator's save in flight is recorded from now on; one
// line says what was not saved.
void give_up(const char* when, Coordinator& coordinator) {
  const std::optional<SaveInFlight> save = coordinator.save_in_flight();
  if (!save) return;
  if (save->rank_share) {
    std::fprintf(stderr, "[Tarnwick] %s: gave up the background save of %s at Ctrl-C: unless its pack was "
                 "complete, that snapshot is never finalized\n", when, what_is_saved(*save).c_str());
  } else if (coordinator.stop_recording(save->id)) {
    std::fprintf(stderr, "[Tarnwick] %s: the background save of %s was recorded as Ctrl-C came; it is saved\n",
                 when, what_is_saved(*save).c_str());
  } else {
    std::fprintf(stderr, "[Tarnwick] %s: gave up the background save of %s at Ctrl-C: it was not saved; the "
                 "store keeps what was saved before it\n", when, what_is_saved(*save).c_str());
  }
}

// Every tracked coordinator's background save; false when Ctrl-C gave them
// up. GIL released.
bool wait_for_saves(Gate& g) {
  // Held while waiting so no coordinator is destroyed meanwhile; nothing
  // that holds it needs the GIL.
  std::lock_guard lock(g.coordinators_mutex);
  for (Coordinator* coordinator : g.coordinators) {
    if (wait_for_save(*coordinator, "exit")) continue;
    for (Coordinator* other : g.coordinators) {
      if (other != coordinator) give_up("exit", *other);
    }
    return false;
  }
  return true;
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
    // The exit waits on a bucket only while it makes progress: from now on
    // a request of a sync or restore in flight (a daemon thread's, or the
    // syncer's) that moves no byte for a few seconds ends.
    std::lock_guard lock(g.coordinators_mutex);
    for (Coordinator* coordinator : g.coordinators) coordinator->begin_remote_shutdown();
  }
  // The saves first: a call inside may be waiting for one (a flush). Then
  // what calls inside started meanwhile.
  bool saved = wait_for_saves(g);
  if (saved) {
    std::unique_lock lock(g.mutex);
    g.emptied.wait(lock, [&] { return g.inside == 0; });
  }
  saved = saved && wait_for_saves(g);
  if (saved) {
    // Held while waiting so no coordinator is destroyed meanwhile; nothing
    // that holds it needs the GIL. The syncs queued until then are carried
    // out: a manager left for the interpreter to destroy, or never
    // destroyed, still sends them.
    std::lock_guard lock(g.coordinators_mutex);
    for (Coordinator* coordinator : g.coordinators) coordinator->finish_remote();
  }
  PyEval_RestoreThread(state);
  if (!saved) exit_after_giving_up();
}

}  // namespace

bool a_call_is_waiting() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.inside > 0 || g.closed;
}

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

bool wait_for_save(Coordinator& coordinator, const char* when) {
  constexpr auto kQuiet = std::chrono::milliseconds(300);  // a save that ends by then goes unmentioned
  constexpr auto kPoll = std::chrono::milliseconds(50);
  if (coordinator.wait_idle_for(kQuiet)) return true;
  struct sigaction ours {}, previous{};
  ours.sa_handler = on_sigint;
  sigemptyset(&ours.sa_mask);
  interrupted.store(false);
  sigaction(SIGINT, &ours, &previous);
  announce_wait(when, coordinator.save_in_flight());
  bool idle = false;
  while (!(idle = coordinator.wait_idle_for(kPoll)) && !interrupted.load()) {
  }
  sigaction(SIGINT, &previous, nullptr);
  if (!idle) give_up(when, coordinator);
  return idle;
}

void exit_after_giving_up() {
  // Finalizing would wait for the save given up: the process ends here, as
  // a kill would end it, with nothing of that save recorded.
  for (const char* stream : {"stdout", "stderr"}) {
    PyObject* file = PySys_GetObject(stream);
    if (file != nullptr && file != Py_None) {
      PyObject* done = PyObject_CallMethod(file, "flush", nullptr);
      Py_XDECREF(done);
      PyErr_Clear();
    }
  }
  std::fflush(stderr);
  _exit(130);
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
