#pragma once
// The private, process-wide worker pool and the one parallel loop every
// data-parallel pass of the library goes through.
//
// The pool is a oneTBB task_arena built on first use, sized from the
// hardware threads, LOCAL_WORLD_SIZE and TARNWICK_THREADS. It caps oneTBB's
// workers in the whole process at its size, and a pool of n workers has
// them named "tarnwick-tbb-0" to "tarnwick-tbb-{n-1}" by the time pool()
// first returns. If it cannot be built, work runs on the caller and loops
// use oneTBB's default arena.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "format/error.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarnwick {

// oneTBB is not built with ThreadSanitizer, so the order its queues give
// (what a thread did before handing a task over happens before the task;
// what the tasks of a loop did happens before the loop returns) is hidden
// from it. A ThreadSanitizer build states that order on a token address;
// other builds compile these to nothing.
inline void handoff_publish([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}
inline void handoff_receive([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

// A callable as oneTBB carries it to another thread, copying it on the way:
// what the thread that made each copy had done happens before that copy
// runs.
template <class F>
class HandedOver {
 public:
  explicit HandedOver(F fn) : fn_(std::move(fn)) { handoff_publish(this); }
  HandedOver(const HandedOver& other) : fn_((handoff_receive(&other), other.fn_)) { handoff_publish(this); }
  HandedOver(HandedOver&& other) noexcept : fn_((handoff_receive(&other), std::move(other.fn_))) {
    handoff_publish(this);
  }
  template <class... Args>
  void operator()(Args&&... args) const {
    handoff_receive(this);
    fn_(std::forward<Args>(args)...);
  }

 private:
  F fn_;
};

// The short word naming the pool in thread names and in the profile header.
inline constexpr std::string_view kPoolWord = "tbb";

// Number of hardware threads available to this process, at least 1.
std::size_t available_hardware_threads();

// Pool size from its inputs: forced if present, else cores / local (when
// local is present), else cores; never 0.
std::size_t pool_size_for(std::size_t cores, std::optional<std::uint64_t> local,
                          std::optional<std::uint64_t> forced);

// The pool, built on the first call from any thread; nullptr when building
// it failed. Never rebuilt.
oneapi::tbb::task_arena* pool();

// The number of workers the pool was built with (0 without a pool).
std::size_t pool_concurrency();

// True on a worker thread of the pool while it works for the pool.
bool on_pool_worker();

// The pool's arena for background work (merges): the same workers, which
// serve it only while the pool's own arena has no work for them, so a save
// that starts while a merge runs takes the workers back as their current
// tasks end. nullptr without a pool.
oneapi::tbb::task_arena* background_pool();

// Runs fn on the pool's workers at background priority (see
// background_pool) and returns its result. The caller blocks (it does not
// take a worker's place, so the arena keeps its size); a call from a worker
// runs fn in place, and so does one without a pool. Running out of memory
// in fn is the IO error of ENOMEM.
Result<void> run_in_background(const std::function<Result<void>()>& fn);

// Runs job on a worker for a caller outside the pool, which waits: a task
// queued on the pool runs it, on a worker that background work gives up at
// its next index (for_each_pausing_for_callers). Running out of memory in
// job is the IO error of ENOMEM.
Result<void> run_for_caller(const std::function<void()>& job);

// Runs fn, which returns a Result, on the pool's workers and returns its
// result; the caller blocks (see run_for_caller). A call from a worker runs
// fn in place; without a pool fn runs on the caller.
template <class F>
std::invoke_result_t<F&> run_in_pool(F&& fn) {
  if (pool() == nullptr || on_pool_worker()) return fn();
  std::optional<std::invoke_result_t<F&>> result;
  if (Result<void> ran = run_for_caller([&] { result.emplace(fn()); }); !ran) return Err(std::move(ran).error());
  return std::move(*result);
}

// Called by pool workers between the steps of their work (the indices of a
// loop, the frames of a tensor): takes part in the loops callers outside
// the pool are waiting for (parallel_for_with_caller: a load's, a copy's)
// until none has an index left. A task keeps its worker until it ends, so
// without this the copy a training loop waits for would wait for whole
// tensors of a merge to be done. Returns at once off the pool, within work
// a caller waits for, or when no caller waits.
void help_waiting_callers();

// Calls body(i) for every i in [0, n) on the pool at background priority,
// indices taken in order by one task per worker; returns the first error,
// and no index is taken after one. Work for callers comes first: while a
// caller outside the pool waits for work on it (a save, a load, a copy),
// each task ends after the index it is on (and at least one), and the
// calling thread, outside the pool, waits for that work to be done, or for
// at most a second, before the tasks start again. Call from outside the
// pool.
Result<void> for_each_pausing_for_callers(std::size_t n, const std::function<Result<void>(std::size_t)>& body);

// The shared error slot and stop flag of one parallel loop.
class FirstError {
 public:
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  void record(TarnwickError error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(std::move(error));
    stopped_.store(true, std::memory_order_relaxed);
  }
  Result<void> take() {
    if (error_) return Err(std::move(*error_));
    return {};
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::optional<TarnwickError> error_;  // guarded by mutex_
};

// Like parallel_for, but the calling thread claims indices too, beside
// tasks queued on the pool, and the call returns once every claimed index
// is done, without waiting for queued tasks that have not started. For
// work the caller waits for anyway (the shadow copy): with the pool busy
// on long tasks, a merge's, the loop would otherwise wait for a worker to
// come free while the caller's own CPU sits idle; and workers busy with
// other work join in at their next step (help_waiting_callers). Tasks that
// start after the loop is over find nothing left and end.
Result<void> parallel_for_with_caller(std::size_t n,
                                      const std::function<Result<void>(std::size_t)>& body);

// Calls body(i) for every i in [0, n) on the pool. Indices are claimed in
// increasing order, one at a time, by as many tasks as the pool has
// workers, and a claimed index always runs its body; once an error is
// recorded no further index is claimed. Returns the first error recorded.
// body returns Result<void>.
//
// Claiming in order keeps a pipeline that consumes results in index order
// (a pack written record by record) from gathering results far ahead of
// the one it waits for. The loop is isolated: a worker waiting for a
// nested loop (a tensor's frames) helps only with that loop instead of
// taking up further outer indices on top of the one it is in the middle of.
// Called from outside the pool, it is parallel_for_with_caller: the caller
// would only wait.
template <class Body>
Result<void> parallel_for(std::size_t n, Body&& body) {
  if (n == 0) return {};
  if (pool() != nullptr && !on_pool_worker()) {
    return parallel_for_with_caller(n, [&](std::size_t i) -> Result<void> { return body(i); });
  }
  FirstError first;
  auto run_one = [&](std::size_t i) {
    try {
      Result<void> result = body(i);
      if (!result) first.record(std::move(result).error());
    } catch (const std::bad_alloc&) {
      first.record(TarnwickError::io(ENOMEM));
    }
  };
  if (n == 1) {
    run_one(0);
    return first.take();
  }
  const std::size_t tasks = std::min(n, std::max<std::size_t>(pool_concurrency(), 1));
  std::atomic<std::size_t> next{0};
  const char finished = 0;  // its address: the token of the tasks' ends
  // On a worker, or without a pool (in oneTBB's default arena).
  oneapi::tbb::this_task_arena::isolate([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, tasks, 1),
        HandedOver([&](const oneapi::tbb::blocked_range<std::size_t>& range) {
          for (std::size_t task = range.begin(); task != range.end(); ++task) {
            for (std::size_t i; (help_waiting_callers(), !first.stopped()) && (i = next++) < n;) {
              run_one(i);
            }
          }
          handoff_publish(&finished);
        }),
        oneapi::tbb::simple_partitioner());
    handoff_receive(&finished);
  });
  return first.take();
}

// Like parallel_for, but body(i) returns Result<T>; the values come back in
// input order.
template <class T, class Body>
Result<std::vector<T>> parallel_map(std::size_t n, Body&& body) {
  std::vector<std::optional<T>> slots(n);
  TRY_VOID(parallel_for(n, [&](std::size_t i) -> Result<void> {
    TRY(T value, body(i));
    slots[i].emplace(std::move(value));
    return {};
  }));
  std::vector<T> values;
  values.reserve(n);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace tarnwick
