#pragma once
// Saves a caller is waiting for, counted across the process, so that
// background work (a merge) can step aside for them. A merge's workers run
// at background priority already, but a task in the middle of a tensor
// keeps its CPU until it ends; a merge that checks in between its steps
// leaves both CPUs to the shadow copy the training loop waits for.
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

// Returns once no ForegroundSave is alive, or after at most limit. Called
// by background work between its steps; returns at once when none is.
void yield_to_foreground(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace tarnwick
