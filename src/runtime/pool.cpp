#include "runtime/pool.h"

#include <sched.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/env.h"
#include "runtime/threads.h"

namespace tarnwick {
namespace {

thread_local bool t_on_pool_worker = false;
thread_local bool t_named = false;
// Shared by the namers of both arenas: one worker serves either.
std::atomic<std::size_t> next_worker_index{0};

// Gives each thread the next index the first time it enters the arena, so
// the n workers are named 0 to n-1 whichever slots they take; an arena
// slot says nothing about which thread holds it.
class WorkerNamer : public oneapi::tbb::task_scheduler_observer {
 public:
  explicit WorkerNamer(oneapi::tbb::task_arena& arena) : task_scheduler_observer(arena) {
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    t_on_pool_worker = true;
    if (t_named) return;
    t_named = true;
    const std::size_t index = next_worker_index.fetch_add(1);
    set_current_thread_name("tarnwick-" + std::string(kPoolWord) + "-" + std::to_string(index));
    lower_current_thread_priority();
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_on_pool_worker = false;
  }
};

// Has all size workers in the arena at once, so each of them exists and
// carries its name before the pool is handed out. Bounded: if oneTBB grants
// fewer workers, the pool is used anyway and the late ones are named when
// they first come.
void gather_workers(oneapi::tbb::task_arena& arena, std::size_t size) {
  struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;  // guarded by mutex
    std::size_t left = 0;     // guarded by mutex
  };
  // Shared with the tasks: one that starts after the wait gave up still
  // finds it.
  auto gathering = std::make_shared<Gathering>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (std::size_t i = 0; i < size; ++i) {
    arena.enqueue(HandedOver([gathering, size, deadline] {
      std::unique_lock lock(gathering->mutex);
      ++gathering->arrived;
      gathering->changed.notify_all();
      gathering->changed.wait_until(lock, deadline, [&] { return gathering->arrived == size; });
      ++gathering->left;
      gathering->changed.notify_all();
    }));
  }
  std::unique_lock lock(gathering->mutex);
  gathering->changed.wait_until(lock, deadline, [&] { return gathering->left == size; });
}

// Lives until the process ends: workers may still be running when static
// destructors would otherwise tear the arena down.
struct Pool {
  oneapi::tbb::global_control* control = nullptr;
  oneapi::tbb::task_arena* arena = nullptr;
  oneapi::tbb::task_arena* background = nullptr;
  WorkerNamer* namer = nullptr;
  WorkerNamer* background_namer = nullptr;
  std::size_t concurrency = 0;
};

Pool build_pool() {
  const std::size_t cores = available_hardware_threads();
  const auto local = positive_env("LOCAL_WORLD_SIZE");
  const auto forced = positive_env("TARNWICK_THREADS");
  const std::size_t size = pool_size_for(cores, local, forced);
  try {
    // The limit counts the calling thread besides the workers. At exactly
    // size workers in the process, the same threads serve the arena for
    // its whole life, so size names cover them all; the default would be
    // one per hardware thread, and a forced size above that must still get
    // its workers. The control and the arena live until the process ends.
    Pool pool;
    pool.control = new oneapi::tbb::global_control(
        oneapi::tbb::global_control::max_allowed_parallelism, size + 1);
    pool.arena = new oneapi::tbb::task_arena(static_cast<int>(size), 0);
    pool.arena->initialize();
    pool.namer = new WorkerNamer(*pool.arena);
    gather_workers(*pool.arena, size);
    // oneTBB hands workers to the arena of higher priority first and moves
    // them over as their current tasks end.
    pool.background =
        new oneapi::tbb::task_arena(static_cast<int>(size), 0, oneapi::tbb::task_arena::priority::low);
    pool.background->initialize();
    pool.background_namer = new WorkerNamer(*pool.background);
    pool.concurrency = size;
    return pool;
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "[Tarnwick] Could not build a private thread pool (%s); using oneTBB's shared "
                 "default arena instead\n",
                 e.what());
    return {};
  }
}

const Pool& the_pool() {
  static const Pool pool = build_pool();
  return pool;
}

}  // namespace

std::size_t available_hardware_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

std::size_t pool_size_for(std::size_t cores, std::optional<std::uint64_t> local,
                          std::optional<std::uint64_t> forced) {
  cores = std::max<std::size_t>(cores, 1);
  std::uint64_t size = forced ? *forced : local ? cores / *local : cores;
  return size == 0 ? 1 : static_cast<std::size_t>(size);
}

oneapi::tbb::task_arena* pool() { return the_pool().arena; }

oneapi::tbb::task_arena* background_pool() { return the_pool().background; }

bool on_pool_worker() { return t_on_pool_worker; }

std::size_t pool_concurrency() { return the_pool().concurrency; }

namespace {

// Callers outside the pool waiting for work on it, counted across the
// process: background work pauses for them.
struct Callers {
  std::mutex mutex;
  std::condition_variable none;  // notified whenever waiting drops to 0
  int waiting = 0;               // guarded by mutex
};

Callers& callers() {
  static Callers* state = new Callers();  // outlives threads still ending at exit
  return *state;
}

// Counts a caller as waiting for its lifetime.
class CallerWaits {
 public:
  CallerWaits() {
    std::lock_guard lock(callers().mutex);
    ++callers().waiting;
  }
  ~CallerWaits() {
    Callers& state = callers();
    {
      std::lock_guard lock(state.mutex);
      if (--state.waiting != 0) return;
    }
    state.none.notify_all();
  }
  CallerWaits(const CallerWaits&) = delete;
  CallerWaits& operator=(const CallerWaits&) = delete;
};

bool callers_waiting() {
  std::lock_guard lock(callers().mutex);
  return callers().waiting != 0;
}

// Set while a thread takes part in work a caller waits for: it does not
// help another from inside it.
thread_local bool t_in_caller_loop = false;

// Work a caller waits for: n indices, claimed by the caller (in a loop it
// takes part in), by the tasks it queued and by workers that help between
// the steps of their own work.
struct CallerLoop {
  std::size_t n = 0;
  const std::function<Result<void>(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  FirstError first;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t working = 0;  // threads that may still claim; guarded by mutex

  bool has_work() const { return !first.stopped() && next.load() < n; }

  // A thread counts itself as working before it claims, so the caller, once
  // no index is left and nobody works, knows no body runs or will. A thread
  // that comes after the caller has returned finds nothing left to claim.
  void take_part() {
    const bool outer = !std::exchange(t_in_caller_loop, true);
    {
      std::lock_guard lock(mutex);
      ++working;
    }
    for (std::size_t i; !first.stopped() && (i = next++) < n;) {
      try {
        Result<void> result = (*body)(i);
        if (!result) first.record(std::move(result).error());
      } catch (const std::bad_alloc&) {
        first.record(TarnwickError::io(ENOMEM));
      }
    }
    {
      std::lock_guard lock(mutex);
      --working;
    }
    idle.notify_all();
    if (outer) t_in_caller_loop = false;
  }

  void wait_until_done() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return !has_work() && working == 0; });
  }
};

// The work callers are waiting for, for workers to help with.
struct WaitingLoops {
  std::mutex mutex;
  std::vector<std::shared_ptr<CallerLoop>> loops;  // guarded by mutex
  std::atomic<std::size_t> count{0};               // loops.size(), read without the lock

  void add(std::shared_ptr<CallerLoop> loop) {
    std::lock_guard lock(mutex);
    loops.push_back(std::move(loop));
    count = loops.size();
  }
  void remove(const CallerLoop* loop) {
    std::lock_guard lock(mutex);
    std::erase_if(loops, [&](const std::shared_ptr<CallerLoop>& l) { return l.get() == loop; });
    count = loops.size();
  }
  std::shared_ptr<CallerLoop> with_work() {
    std::lock_guard lock(mutex);
    for (const std::shared_ptr<CallerLoop>& loop : loops) {
      if (loop->has_work()) return loop;
    }
    return nullptr;
  }
};

WaitingLoops& waiting_loops() {
  static WaitingLoops* loops = new WaitingLoops();  // outlives workers still ending at exit
  return *loops;
}

void take_part_in_waiting_loops() {
  while (std::shared_ptr<CallerLoop> loop = waiting_loops().with_work()) loop->take_part();
}

// Offers loop to the pool: tasks queued for it, and workers at their next
// step, take part until it is done. The caller waits meanwhile. The tasks
// name no loop: one that runs after its caller has returned finds nothing
// to do, and none keeps a finished loop alive while it waits in the queue.
void offer(const std::shared_ptr<CallerLoop>& loop, std::size_t tasks) {
  waiting_loops().add(loop);
  for (std::size_t task = 0; task < tasks; ++task) pool()->enqueue(HandedOver([] { take_part_in_waiting_loops(); }));
}

}  // namespace

void help_waiting_callers() {
  if (waiting_loops().count.load(std::memory_order_relaxed) == 0 || t_in_caller_loop || !on_pool_worker()) return;
  take_part_in_waiting_loops();
}

Result<void> parallel_for_with_caller(std::size_t n,
                                      const std::function<Result<void>(std::size_t)>& body) {
  auto loop = std::make_shared<CallerLoop>();
  loop->n = n;
  loop->body = &body;
  const bool outside = pool() != nullptr && !on_pool_worker();
  std::optional<CallerWaits> waits;
  if (outside) waits.emplace();
  if (outside && n > 1) offer(loop, std::min(n - 1, pool_concurrency()));
  loop->take_part();
  loop->wait_until_done();
  if (outside && n > 1) waiting_loops().remove(loop.get());
  return loop->first.take();
}

Result<void> run_for_caller(const std::function<void()>& job) {
  const CallerWaits waits;
  const std::function<Result<void>(std::size_t)> body = [&](std::size_t) -> Result<void> {
    job();
    return {};
  };
  auto loop = std::make_shared<CallerLoop>();
  loop->n = 1;
  loop->body = &body;
  // Not offered to workers at their steps: one that took a whole save
  // there would hold up the background work it is in the middle of for as
  // long as the save takes, and saves back to back would starve a merge.
  // Background work ends its tasks at its next index instead.
  pool()->enqueue(HandedOver([loop] { loop->take_part(); }));
  loop->wait_until_done();
  return loop->first.take();
}

Result<void> run_in_background(const std::function<Result<void>()>& fn) {
  oneapi::tbb::task_arena* arena = background_pool();
  if (arena == nullptr || on_pool_worker()) return without_bad_alloc(fn);
  std::binary_semaphore done{0};
  std::optional<Result<void>> result;
  arena->enqueue(HandedOver([&] {
    result.emplace(without_bad_alloc(fn));
    done.release();
  }));
  done.acquire();
  return std::move(*result);
}

Result<void> for_each_pausing_for_callers(std::size_t n, const std::function<Result<void>(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  while (next.load() < n && !failed.load()) {
    {
      // Outside the pool: a worker that waited here would be one the
      // callers cannot have.
      Callers& state = callers();
      std::unique_lock lock(state.mutex);
      state.none.wait_for(lock, std::chrono::seconds(1), [&] { return state.waiting == 0; });
    }
    TRY_VOID(run_in_background([&] {
      return parallel_for(std::max<std::size_t>(pool_concurrency(), 1), [&](std::size_t) -> Result<void> {
        for (bool first = true; first || !callers_waiting(); first = false) {
          const std::size_t i = failed.load() ? n : next++;
          if (i >= n) return {};
          if (Result<void> done = body(i); !done) {
            failed.store(true);
            return done;
          }
        }
        return {};
      });
    }));
  }
  return {};
}

}  // namespace tarnwick
