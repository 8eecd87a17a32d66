#pragma once
// Releasing the GIL safely up to the interpreter's exit.
//
// Once CPython is finalizing, a thread that takes the GIL back is ended
// with pthread_exit, whose unwinding cannot cross the noexcept frame doing
// it, and the process aborts; a daemon thread inside a call that released
// the GIL meets exactly that. So calls release the GIL only through
// WithoutGil, and a handler that atexit runs (after non-daemon threads are
// joined, before finalizing begins) closes the gate: it waits for the calls
// inside and for every background save, and calls made after it keep the
// GIL throughout, which finalization cannot begin without. The syncs to a
// bucket queued by then are carried out while the bucket makes progress.
//
// A save that outlasts a moment is announced (which step, about how long is
// left), and a Ctrl-C during the wait gives it up: no snapshot of it is
// recorded (a save already writing manifest.json finishes first), one line
// says which step was not saved, and the process ends at once with status
// 130, leaving the store as a killed process would, which start-up repairs.

#include <pybind11/pybind11.h>

namespace tarnwick {
class Coordinator;
}

namespace tarnwick::python {

// Releases the GIL for its lifetime, unless the gate is closed. Made and
// destroyed with the GIL held.
class WithoutGil {
 public:
  WithoutGil();
  ~WithoutGil();
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // False once the interpreter is exiting: the call keeps the GIL.
  bool released() const { return state_ != nullptr; }

 private:
  PyThreadState* state_ = nullptr;
};

// Whether some thread is inside a call of ours with the GIL released
// (WithoutGil, or the exit's wait). Asked with the GIL held, a yes means
// that thread is in our code, not in the middle of a torch operation that
// released the GIL too.
bool a_call_is_waiting();

// The coordinators whose background saves the exit waits for: every live
// manager's, from its construction to its destruction.
void track_coordinator(Coordinator& coordinator);
void untrack_coordinator(Coordinator& coordinator);

// Waits for coordinator's background save. A wait that lasts is announced
// ("[Tarnwick] {when}: waiting for ..."), and a Ctrl-C during it gives the
// save up as described above: then false, and the caller ends the process
// with exit_after_giving_up. GIL released.
bool wait_for_save(Coordinator& coordinator, const char* when);

// Flushes sys.stdout and sys.stderr and ends the process with status 130.
// GIL held.
[[noreturn]] void exit_after_giving_up();

// Registers the closing of the gate with atexit. At module import.
void install_exit_gate();

}  // namespace tarnwick::python
