#include "runtime/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(PoolSize, FollowsCoresLocalWorldSizeAndForcedThreads) {
  struct Case {
    std::size_t cores;
    std::optional<std::uint64_t> local, forced;
    std::size_t size;
  };
  const Case cases[] = {
      {32, std::nullopt, std::nullopt, 32},
      {32, 8, std::nullopt, 4},
      {32, 8, 6, 6},
      {32, 64, std::nullopt, 1},
      {2, std::nullopt, 12, 12},
      {0, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_size_for(c.cores, c.local, c.forced), c.size) << c.cores;
  }
}

TEST(ParallelFor, KeepsInputOrderAndReturnsValues) {
  auto squares = parallel_map<std::size_t>(1000, [](std::size_t i) -> Result<std::size_t> {
    return i * i;
  });
  ASSERT_TRUE(squares);
  for (std::size_t i = 0; i < squares->size(); ++i) EXPECT_EQ((*squares)[i], i * i);
}

TEST(ParallelFor, KeepsTheFirstErrorAndSkipsTasksNotStarted) {
  std::atomic<std::size_t> ran{0};
  const auto result = parallel_for(100000, [&](std::size_t i) -> Result<void> {
    ran.fetch_add(1);
    if (i == 0) return Err(TarnwickError::delta("first"));
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Delta error: first");
  EXPECT_LT(ran.load(), 100000u);
}

// The caller's own thread works on the loop: it finishes while every
// worker is held by a long task (a merge), runs each index once, and stops
// claiming after an error.
TEST(ParallelForWithCaller, FinishesWhileEveryWorkerIsBusy) {
  std::atomic<bool> release{false};
  std::atomic<std::size_t> holding{0};
  std::vector<std::thread> holders;
  for (std::size_t w = 0; w < pool_concurrency(); ++w) {
    holders.emplace_back([&] {
      (void)run_in_pool([&] {
        ++holding;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Result<void>{};
      });
    });
  }
  while (holding < pool_concurrency()) std::this_thread::yield();

  std::vector<std::atomic<int>> runs(1000);
  const auto result = parallel_for_with_caller(runs.size(), [&](std::size_t i) -> Result<void> {
    ++runs[i];
    return {};
  });
  ASSERT_TRUE(result);
  for (const auto& count : runs) EXPECT_EQ(count, 1);

  std::atomic<std::size_t> ran{0};
  const auto failed = parallel_for_with_caller(100000, [&](std::size_t i) -> Result<void> {
    ++ran;
    if (i == 10) return Err(TarnwickError::delta("tenth"));
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Delta error: tenth");
  EXPECT_EQ(ran, 11u);  // only the caller could claim

  release = true;
  for (std::thread& t : holders) t.join();
}

TEST(ParallelForWithCaller, WorkersInTheMiddleOfBackgroundLoopsHelpAtTheirNextStep) {
  // Every worker is inside one long index of a background loop, taking the
  // small steps of a nested loop until the test lets it go. The caller's
  // first index waits for another thread to take part: only a worker that
  // helps between its steps can.
  std::atomic<bool> release{false};
  std::atomic<std::size_t> busy{0};
  std::thread background([&] {
    (void)run_in_background([&] {
      return parallel_for(pool_concurrency(), [&](std::size_t) -> Result<void> {
        ++busy;
        while (!release) {
          (void)parallel_for(2, [](std::size_t) -> Result<void> {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
          });
        }
        return {};
      });
    });
  });
  while (busy < pool_concurrency()) std::this_thread::yield();

  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helped{false};
  const auto result = parallel_for_with_caller(64, [&](std::size_t i) -> Result<void> {
    if (std::this_thread::get_id() != caller && on_pool_worker()) helped = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (i == 0 && !helped && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  });
  const bool helped_while_busy = helped && !release;
  release = true;
  background.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(helped_while_busy);
}

// A merge's loop, every worker in the middle of one of its long indices,
// taking small steps: work that a caller outside the pool starts then gets
// a worker before the merge is over: a save's encoding once an index ends,
// a load's frame loop at a worker's next step. Meanwhile no index of the
// merge's starts; afterwards the merge goes on to its end.
TEST(ForEachPausingForCallers, CallersGetAWorkerAtItsNextStepAndTheLoopGoesOnAfterwards) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    // Runs work on the pool from this thread; true if a worker took part.
    std::function<bool(const std::function<void()>& hold)> call;
  };
  const Case cases[] = {
      {"a save's work (run_in_pool)",
       [](const std::function<void()>& hold) {
         bool on_worker = false;
         (void)run_in_pool([&] {
           on_worker = on_pool_worker();
           hold();
           return Result<void>{};
         });
         return on_worker;
       }},
      {"a load's frame loop (parallel_for)",
       [](const std::function<void()>& hold) {
         const std::thread::id caller = std::this_thread::get_id();
         std::atomic<bool> helped{false};
         (void)parallel_for(2, [&](std::size_t i) -> Result<void> {
           if (std::this_thread::get_id() != caller && on_pool_worker()) helped = true;
           const auto deadline = std::chrono::steady_clock::now() + 30s;
           while (i == 0 && !helped && std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(1ms);
           }
           if (i == 0) hold();
           return {};
         });
         return helped.load();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 4 * pool_concurrency();
    std::atomic<std::size_t> started{0}, finished{0};
    std::thread merge([&] {
      EXPECT_TRUE(for_each_pausing_for_callers(n, [&](std::size_t) -> Result<void> {
        ++started;
        for (int step = 0; step < 100; ++step) {
          (void)parallel_for(2, [](std::size_t) -> Result<void> {
            std::this_thread::sleep_for(1ms);
            return {};
          });
        }
        ++finished;
        return {};
      }));
    });
    while (started < pool_concurrency()) std::this_thread::yield();

    std::size_t started_when_held = 0, started_when_let_go = 0, finished_when_held = 0;
    const bool on_worker = c.call([&] {
      started_when_held = started;
      finished_when_held = finished;
      std::this_thread::sleep_for(300ms);
      started_when_let_go = started;
    });
    merge.join();

    EXPECT_TRUE(on_worker);
    EXPECT_LT(finished_when_held, n) << "the caller's work ran while the merge was under way";
    EXPECT_EQ(started_when_let_go, started_when_held) << "no index of the merge started meanwhile";
    EXPECT_EQ(finished, n);
  }
}

TEST(ParallelFor, NestedLoopsRunInPlace) {
  std::atomic<std::size_t> total{0};
  const auto result = parallel_for(8, [&](std::size_t) -> Result<void> {
    return parallel_for(8, [&](std::size_t) -> Result<void> {
      total.fetch_add(1);
      return {};
    });
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(total.load(), 64u);
}

// The names of the process's threads that start with prefix, each as often
// as it occurs.
std::multiset<std::string> thread_names_starting(const std::string& prefix) {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// ctest runs the Pool tests again with TARNWICK_THREADS at 1, 3 and 12 (above
// the core count): every size gets exactly its workers, named 0 to n-1.
TEST(Pool, WorkersAreNamedZeroToSizeFromTheStartAndKeepTheirNames) {
  ASSERT_NE(pool(), nullptr);
  const std::size_t size = pool_concurrency();
  if (const char* forced = std::getenv("TARNWICK_THREADS")) {
    EXPECT_EQ(size, std::stoul(forced));
  }
  std::multiset<std::string> expected;
  for (std::size_t i = 0; i < size; ++i) expected.insert("tarnwick-tbb-" + std::to_string(i));
  EXPECT_EQ(thread_names_starting("tarnwick-tbb-"), expected);

  std::mutex mutex;
  std::set<std::string> seen;
  (void)run_in_pool([&] {
    return parallel_for(size * 4, [&](std::size_t) -> Result<void> {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mutex);
      seen.insert(current_thread_name());
      return {};
    });
  });
  for (const auto& name : seen) {
    EXPECT_EQ(expected.count(name), 1u) << name;
  }
  EXPECT_EQ(thread_names_starting("tarnwick-tbb-"), expected);
}

}  // namespace
}  // namespace tarnwick
