#pragma once
// Saves a caller is waiting for, counted across the process, so that
// background work (a merge) can step aside for them. A merge's workers run
// at background priority already, but a task in the middle of a tensor
// keeps its worker until it ends; a merge that stops taking new work while
// a caller waits, and waits outside the pool, gives every worker to the
// shadow copy the training loop waits for.
//
// The wait is bounded: a process that saves back to back still lets a
// merge take one step per bound, so merges finish, only later.

#include <chrono>

namespace tarnwick {

// Marks a save that a caller waits for (a shadow copy, a synchronous save)
// for its lifetime.
class ForegroundSave {
 public:
  ForegroundSave();
  ~ForegroundSave();
  ForegroundSave(const ForegroundSave&) = delete;
  ForegroundSave& operator=(const ForegroundSave&) = delete;
};

// Whether a ForegroundSave is alive.
bool foreground_save_running();

// Returns once no ForegroundSave is alive, or after at most limit. Called
// by background work between its steps, outside the pool (a worker that
// waits here is a worker the save cannot have); returns at once when no
// save runs.
void yield_to_foreground(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace tarnwick
