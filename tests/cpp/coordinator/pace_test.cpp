/*
 * Tests SavePace, which picks the zstd level for the next save from how the last save went. Each
 * Seen becomes a SaveTiming through timing() and is fed to observe. The first test traces the
 * level after each observation. It also checks that observe returns a PaceChange with matching
 * from and to exactly when the level moves, and that the level never rises above the configured
 * one. The second test checks the reason text of each kind of change.
 */
#include "coordinator/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// One save: how long it took, the time between the last two arrivals (0:
// none known) and whether the next save arrived while it ran.
struct Seen {
  std::chrono::milliseconds took;
  std::chrono::milliseconds interval;
  bool next_arrived = false;
};

SaveTiming timing(const Seen& seen) {
  // Fields that timing() leaves unset keep their defaults.
  SaveTiming t{.took = seen.took, .interval = std::nullopt, .next_arrived = seen.next_arrived};
  // Only a positive interval is passed on; 0 ms becomes "no interval known".
  if (seen.interval > 0ms) t.interval = seen.interval;
  return t;
}

TEST(SavePace, FollowsTheSaverAndComesBackToTheConfiguredLevel) {
  struct Case {
    const char* name;
    int configured;
    std::vector<Seen> saves;
    std::vector<int> levels;  // the level of the next save after each one
  };
  // A behind save steps down one rung at a time, for example 3 to 1 to -1, or 19 to 12 to 9 to 6.
  // A save taking at most half the interval steps back up one rung: 300 ms of 750 qualifies, 500
  // and 400 do not. An overlap counts as behind even without an interval, and -1 or any negative
  // configured level is the floor.
  const Case cases[] = {
      {"a saver that keeps up never changes level", 3,
       {{400ms, 0ms}, {400ms, 750ms}, {700ms, 750ms}, {100ms, 10000ms}},
       {3, 3, 3, 3}},
      {"behind by time, then back once a save fits twice over", 3,
       {{1000ms, 750ms}, {800ms, 750ms}, {500ms, 750ms}, {300ms, 750ms}, {400ms, 750ms}, {300ms, 750ms}},
       {1, -1, -1, 1, 1, 3}},
      {"the next save arriving during one is behind, whatever the interval", 3,
       {{1000ms, 0ms, true}, {200ms, 3000ms}, {200ms, 3000ms}},
       {1, 3, 3}},
      {"the fastest level is a floor", 3,
       {{900ms, 500ms}, {900ms, 500ms}, {900ms, 500ms, true}, {900ms, 500ms}},
       {1, -1, -1, -1}},
      {"without an interval a save is neither behind nor ahead", 3,
       {{5000ms, 0ms}, {5000ms, 0ms, true}, {1ms, 0ms}},
       {3, 1, 1}},
      {"a high level steps down through the faster rungs", 19,
       {{2s, 1s}, {2s, 1s}, {2s, 1s}, {100ms, 1s}},
       {12, 9, 6, 9}},
      {"level 1 configured goes down to -1 only", 1,
       {{2s, 1s}, {2s, 1s}, {100ms, 1s}},
       {-1, -1, 1}},
      {"a negative level configured has no faster rung", -3,
       {{2s, 1s}, {2s, 1s, true}},
       {-3, -3}},
  };
  for (const Case& c : cases) {
    // A fresh pace starts at the configured level.
    SavePace pace(CompressionAlgo::zstd(c.configured));
    ASSERT_EQ(pace.level(), CompressionAlgo::zstd(c.configured)) << c.name;
    std::vector<int> levels;
    for (const Seen& seen : c.saves) {
      const int before = pace.level().level;
      const std::optional<PaceChange> change = pace.observe(timing(seen));
      levels.push_back(pace.level().level);
      EXPECT_LE(levels.back(), c.configured) << c.name << ": the configured level is the ceiling";
      // A PaceChange must come back exactly when the level moved, and never otherwise.
      if (levels.back() == before) {
        EXPECT_FALSE(change) << c.name;
      } else {
        ASSERT_TRUE(change) << c.name;
        EXPECT_EQ(change->from, before) << c.name;
        EXPECT_EQ(change->to, levels.back()) << c.name;
      }
    }
    EXPECT_EQ(levels, c.levels) << c.name;
  }
}

TEST(SavePace, SaysWhyThePaceChanged) {
  SavePace pace(CompressionAlgo::zstd(3));
  // 1000 ms is more than the 750 ms interval, so the level drops from 3 to 1.
  const auto slower = pace.observe(timing({1000ms, 750ms}));
  ASSERT_TRUE(slower);
  EXPECT_EQ(slower->reason, "a save took 1.00 s, more than the 0.75 s between the last two saves");
  // An overlap with no interval is still behind: 1 drops to -1.
  const auto overlapped = pace.observe(timing({900ms, 0ms, true}));
  ASSERT_TRUE(overlapped);
  EXPECT_EQ(overlapped->reason, "the next save arrived while one that took 0.90 s was running");
  // 100 ms is within half of 750 ms, so the level climbs -1 to 1 here and 1 to 3 next, the last
  // change naming the configured level.
  ASSERT_TRUE(pace.observe(timing({100ms, 750ms})));
  const auto back = pace.observe(timing({100ms, 750ms}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, "a save took 0.10 s of the 0.75 s between the last two saves; back to the configured level");
}

}  // namespace
}  // namespace tarnwick
