/*
 * Counts the live ForegroundSave objects across the process under one mutex. The destructor that
 * brings the count to zero wakes every thread in yield_to_foreground, which waits for zero or for
 * its limit.
 */
#include "runtime/foreground.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick {
namespace {

struct Foreground {
  std::mutex mutex;
  std::condition_variable idle;  // notified whenever running drops to 0
  int running = 0;               // guarded by mutex
};

Foreground& foreground() {
  // This is never deleted, so a ForegroundSave that ends late during exit still finds its mutex.
  static Foreground* state = new Foreground();  // outlives threads still ending at exit
  return *state;
}

}  // namespace

ForegroundSave::ForegroundSave() {
  std::lock_guard lock(foreground().mutex);
  ++foreground().running;
}

ForegroundSave::~ForegroundSave() {
  Foreground& state = foreground();
  {
    std::lock_guard lock(state.mutex);
    // Only the last save to end notifies, and it does so after the lock is released.
    if (--state.running != 0) return;
  }
  state.idle.notify_all();
}

bool foreground_save_running() {
  std::lock_guard lock(foreground().mutex);
  return foreground().running != 0;
}

void yield_to_foreground(std::chrono::milliseconds limit) {
  Foreground& state = foreground();
  std::unique_lock lock(state.mutex);
  // The predicate returns at once when no save runs and covers spurious wakeups. A timeout returns
  // even while saves are still running.
  state.idle.wait_for(lock, limit, [&] { return state.running == 0; });
}

}  // namespace tarnwick
