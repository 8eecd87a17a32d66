/*
 * Runs saves on one background thread that is fed through a channel. A shared State, guarded by
 * its mutex, is the only link between submitters and that thread. submit waits until no save is
 * busy, marks the saver busy, builds the job on the caller's thread and sends it. run receives
 * each job, first makes any deferred copy, saves through Core, then clears busy and notifies idle.
 * The destructor waits for idle before it closes the channel and joins, so an accepted save
 * finishes first.
 */
#include "coordinator/saver.h"

#include <exception>
#include <string>
#include <utility>
#include <system_error>

#include "coordinator/core.h"
#include "coordinator/pace.h"
#include "runtime/profile.h"
#include "runtime/threads.h"

namespace tarnwick {

Result<std::unique_ptr<AsyncSaver>> AsyncSaver::start(std::shared_ptr<Core> core) {
  std::unique_ptr<AsyncSaver> saver(new AsyncSaver());
  saver->jobs_ = std::make_shared<Channel<SaveJob>>();
  saver->state_ = std::make_shared<State>();
  try {
    // The thread gets its own shared_ptrs to the channel and State, so run never touches the
    // AsyncSaver object itself.
    saver->thread_ = std::thread(run, std::move(core), saver->jobs_, saver->state_);
  } catch (const std::system_error& e) {
    // The half-built saver is destroyed here: busy is false and thread_ is not joinable, so its
    // destructor neither waits nor joins.
    return Err(TarnwickError::storage(std::string("Failed to spawn tarnwick-async-saver thread: ") +
                                      e.code().message()));
  }
  return saver;
}

AsyncSaver::~AsyncSaver() {
  // Waiting first lets an accepted save finish before close; shut_down_ then makes later submits
  // fail instead of sending on a closed channel.
  wait_idle();
  {
    std::lock_guard lock(sender_mutex_);
    shut_down_ = true;
  }
  jobs_->close();
  if (thread_.joinable()) thread_.join();
}

void AsyncSaver::run(std::shared_ptr<Core> core, std::shared_ptr<Channel<SaveJob>> jobs,
                     std::shared_ptr<State> state) {
  set_current_thread_name("tarnwick-async-saver");
  lower_current_thread_priority();
  // pace exists only with adaptive compression on zstd; otherwise every single-rank save uses the
  // configured level.
  std::optional<SavePace> pace;
  if (core->config.adaptive_compression && core->config.compression.is_zstd()) {
    pace.emplace(core->config.compression);
  }
  // The loop ends once receive yields no job, which is how the destructor's close stops the
  // thread.
  while (std::optional<SaveJob> job = jobs->receive()) {
    std::optional<std::string> failure;
    const auto began = std::chrono::steady_clock::now();
    // Counting copy_bytes lets an overlapped save report its size while its tensors are still
    // empty.
    std::uint64_t bytes = job->copy_bytes;
    for (const TensorData& tensor : job->tensors) bytes += tensor.data.size();
    {
      std::lock_guard lock(state->mutex);
      state->running = SaveInFlight{.id = job->id, .step = job->step, .rank_share = job->rank_share,
                                    .bytes = bytes, .began = began, .previous_took = state->last_took,
                                    .previous_bytes = state->last_bytes};
    }
    try {
      Result<void> saved = {};
      if (job->copy) {
        Result<std::vector<TensorData>> copied = job->copy();
        job->copy = nullptr;  // what it held goes before waiters learn the copy is made
        {
          std::lock_guard lock(state->mutex);
          // wait_copied wakes as soon as the copy is made or has failed, before the save itself is
          // written.
          state->copying = false;
        }
        state->idle.notify_all();
        if (copied) {
          job->tensors = std::move(*copied);
        } else {
          saved = Err(std::move(copied).error());
        }
      }
      // A failed copy leaves its error in saved, so no save is attempted.
      if (saved) {
        saved = job->rank_share
                    ? core->save_rank(job->id, std::move(job->tensors))
                    : core->save_sync(job->id, job->step, std::move(job->tensors), std::move(job->metadata),
                                      pace ? pace->level() : core->config.compression);
      }
      if (!saved) failure = saved.error().display();
    } catch (const std::exception& e) {
      failure = std::string("save thread panicked: ") + e.what();
    } catch (...) {
      failure = "save thread panicked: unknown payload";
    }
    const SaveTiming timing{.took = std::chrono::steady_clock::now() - began,
                            .interval = job->since_previous};
    const std::uint64_t step = job->step;
    const bool rank_share = job->rank_share;  // shares keep the configured level
    job.reset();  // release the tensors before reporting idle
    bool next_arrived = false;
    {
      std::lock_guard lock(state->mutex);
      state->busy = false;
      state->copying = false;  // also when the copy threw
      state->running.reset();
      // Only successful saves update the last timing, so the next SaveInFlight describes the last
      // save that finished.
      if (!failure) {
        state->last_took = timing.took;
        state->last_bytes = bytes;
      }
      // The flag is read and cleared under the lock in one step, so only arrivals during the next
      // save set it again.
      next_arrived = std::exchange(state->arrived_while_busy, false);
      if (failure) state->error = std::move(failure);
    }
    state->idle.notify_all();
    // Failed saves and rank shares teach pace nothing.
    if (pace && !failure && !rank_share) {
      SaveTiming seen = timing;
      seen.next_arrived = next_arrived;
      if (std::optional<PaceChange> change = pace->observe(seen)) {
        print_profile_line("pace: zstd level " + std::to_string(change->from) + " -> " +
                           std::to_string(change->to) + " after the save of step " + std::to_string(step) +
                           ": " + change->reason);
      }
    }
  }
}

Result<void> AsyncSaver::submit(const std::function<Result<SaveJob>()>& make_job,
                                std::optional<std::chrono::nanoseconds>* waited) {
  {
    std::lock_guard lock(sender_mutex_);
    if (shut_down_) return Err(TarnwickError::storage("Background saver is shut down"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::nanoseconds> since_previous;
  {
    std::unique_lock lock(state_->mutex);
    // A submit that finds a save running sets the flag that run later hands to pace as
    // next_arrived.
    if (state_->busy) state_->arrived_while_busy = true;
    // For example, arrivals at 10 s and 25 s give since_previous of 15 s; the first submit ever
    // has none.
    if (state_->last_arrival) since_previous = start - *state_->last_arrival;
    state_->last_arrival = start;
    // Waiting comes before make_job, so at most one shadow copy exists at a time.
    state_->idle.wait(lock, [&] { return !state_->busy; });
    *waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // A stored failure fails this submit before busy is set, so its job is never made and the next
    // submit proceeds.
    if (state_->error) {
      std::string text = std::move(*state_->error);
      state_->error.reset();
      return Err(TarnwickError::storage("Background save failed: " + text));
    }
    // Busy is set before make_job so other submitters wait while this one copies; each failing
    // path below undoes it with mark_idle.
    state_->busy = true;
  }
  Result<SaveJob> job = make_job();
  if (!job) {
    mark_idle();
    return Err(std::move(job.error()));
  }
  job->since_previous = since_previous;
  if (job->copy) {
    std::lock_guard lock(state_->mutex);
    // copying is set before the send, so a wait_copied after submit returns cannot miss the copy.
    state_->copying = true;
  }
  if (!jobs_->send(std::move(*job))) {
    mark_idle();
    return Err(TarnwickError::storage("Background saver channel closed"));
  }
  return {};
}

void AsyncSaver::mark_idle() {
  {
    std::lock_guard lock(state_->mutex);
    state_->busy = false;
    state_->copying = false;
  }
  state_->idle.notify_all();
}

void AsyncSaver::wait_copied() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return !state_->copying; });
}

void AsyncSaver::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return !state_->busy; });
}

bool AsyncSaver::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Returns the predicate's last value: true when idle, false when the limit passed with a save
  // still busy.
  return state_->idle.wait_for(lock, limit, [&] { return !state_->busy; });
}

std::optional<SaveInFlight> AsyncSaver::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

// Unlike wait_idle, this takes the stored failure, so each failure is reported once.
Result<void> AsyncSaver::flush() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return !state_->busy; });
  if (!state_->error) return {};
  std::string text = std::move(*state_->error);
  state_->error.reset();
  return Err(TarnwickError::storage("Background save failed: " + text));
}

}  // namespace tarnwick
