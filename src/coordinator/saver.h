#pragma once
// The background saver: one thread that runs queued saves so save_tensors
// can return once the tensors are copied. At most one save is outstanding:
// a submitter waits while the saver is busy. A failed save's text is kept
// and handed to the next submit or flush.
//
// A submitter waits before its tensors are copied, not after: the copy of
// the next save and the save in flight would otherwise hold two shadow
// copies of the state at once, and host memory is what asynchronous
// checkpointing runs out of first. The caller's wait is the same either
// way; only the copy no longer overlaps the end of the previous save.
//
// An overlapped save hands its copy to the saver thread instead of making
// it before submit returns: the job carries the copy still to make, the
// thread makes it first (on the pool, as the caller would have), and
// wait_copied blocks until it is made. A copy that fails fails its save
// like any other step of it: nothing is recorded and the failure is stored.
//
// The saver keeps pace with training (pace.h): it times each save against
// the time between the saves' arrivals and notes whether the next one
// arrived while it ran, and, with adaptive_compression, picks each save's
// zstd level from that. A change of level is a profile line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/tensor.h"
#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"
#include "runtime/channel.h"

namespace tarnwick {

class Core;

struct SaveJob {
  Uuid id;
  std::uint64_t step = 0;
  std::vector<TensorData> tensors;
  Metadata metadata;
  // Set by submit: the time since the previous save arrived, if any did.
  std::optional<std::chrono::nanoseconds> since_previous = std::nullopt;
  // This rank's share of multi-rank snapshot id (Core::save_rank; step and
  // metadata unused), rather than a single-rank save.
  bool rank_share = false;
  // For an overlapped save: the shadow copy still to make, which the saver
  // thread runs before the save (tensors is empty until then), and the
  // bytes it will copy.
  std::function<Result<std::vector<TensorData>>()> copy = nullptr;
  std::uint64_t copy_bytes = 0;
};

// The save the saver thread is running, for the process's exit to report.
struct SaveInFlight {
  Uuid id;
  std::uint64_t step = 0;
  bool rank_share = false;
  std::uint64_t bytes = 0;  // of its tensors as given
  std::chrono::steady_clock::time_point began;
  // The last save that finished before it: how long it took and its bytes.
  std::optional<std::chrono::nanoseconds> previous_took;
  std::uint64_t previous_bytes = 0;
};

class AsyncSaver {
 public:
  // Starts the "tarnwick-async-saver" thread.
  static Result<std::unique_ptr<AsyncSaver>> start(std::shared_ptr<Core> core);

  // Waits for idle, then drops the queue and joins the thread.
  ~AsyncSaver();

  // Waits while a save is in flight (the wait is stored in *waited), takes
  // a stored failure, marks the saver busy, then makes the job (the shadow
  // copy, unless the job carries it as `copy`) on the calling thread and
  // queues it. A job that cannot be made leaves the saver idle and fails
  // the call.
  Result<void> submit(const std::function<Result<SaveJob>()>& make_job,
                      std::optional<std::chrono::nanoseconds>* waited);

  // Blocks until the copy of an overlapped save in flight is made (or has
  // failed); returns at once when none is being made. Any thread.
  void wait_copied();

  // Blocks until no save is in flight; a stored failure stays stored.
  void wait_idle();
  // The same for at most `limit`; whether the saver is idle.
  bool wait_idle_for(std::chrono::milliseconds limit);
  // The save the thread is running, if any.
  std::optional<SaveInFlight> in_flight() const;

  // Blocks until no save is in flight, then takes a stored failure as
  // "Background save failed: {text}".
  Result<void> flush();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;        // notified whenever busy or copying becomes false
    std::optional<std::string> error;    // guarded by mutex
    bool busy = false;                   // guarded by mutex
    // Guarded by mutex: an overlapped save's copy is queued or being made.
    bool copying = false;
    // Guarded by mutex: whether a save arrived while busy (reset as the
    // save in flight ends), and when the latest save arrived.
    bool arrived_while_busy = false;
    std::optional<std::chrono::steady_clock::time_point> last_arrival;
    std::optional<SaveInFlight> running;  // guarded by mutex
    // Guarded by mutex: how long the last finished save took, and its bytes.
    std::optional<std::chrono::nanoseconds> last_took;
    std::uint64_t last_bytes = 0;
  };

  AsyncSaver() = default;
  static void run(std::shared_ptr<Core> core, std::shared_ptr<Channel<SaveJob>> jobs,
                  std::shared_ptr<State> state);
  void mark_idle();

  std::shared_ptr<Channel<SaveJob>> jobs_;
  std::shared_ptr<State> state_;
  std::mutex sender_mutex_;
  bool shut_down_ = false;  // guarded by sender_mutex_
  std::thread thread_;
};

}  // namespace tarnwick
