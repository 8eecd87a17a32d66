#pragma once
// The background saver's pace: the zstd level of the next background save.
//
// A save that is still running when the next one arrives, or that took
// longer than the time between the last two saves, means the saver falls
// behind training: the next saves compress at a faster level, one rung at
// a time. Once a save would still fit its interval at twice its cost (the
// cost of going one rung slower), the pace steps back up, until it is at
// the configured level again. The configured level is the ceiling: the
// pace never compresses harder than asked.
//
// The policy keeps no clock: the saver hands it each save's timing, so a
// sequence of timings always gives the same levels.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/settings.h"

namespace tarnwick {

// The fastest level the pace goes down to. At -1 zstd stops entropy-coding
// literals: float tensors stored in full compress several times faster
// for 8% more bytes (their exponents are what level 1 saves), shuffled
// deltas 3% larger (bench/README.md). Lower levels only lose more of the
// deltas.
inline constexpr std::int32_t kFastestPaceLevel = -1;

// What the saver saw of one finished background save.
struct SaveTiming {
  std::chrono::nanoseconds took{0};                  // the save, from leaving the queue to recorded
  std::optional<std::chrono::nanoseconds> interval;  // between the arrivals of the last two saves
  bool next_arrived = false;                         // the next save arrived while this one ran
};

struct PaceChange {
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::string reason;  // why, in words, e.g. "the next save arrived while it was running"
};

class SavePace {
 public:
  // configured must be Zstd; its level is the ceiling.
  explicit SavePace(CompressionAlgo configured);

  // The compression of the next save.
  CompressionAlgo level() const { return CompressionAlgo::zstd(rungs_[rung_]); }

  // Takes one finished save's timing; returns the change of level it
  // causes, if any.
  std::optional<PaceChange> observe(const SaveTiming& timing);

 private:
  std::vector<std::int32_t> rungs_;  // the configured level first, then faster ones
  std::size_t rung_ = 0;
};

}  // namespace tarnwick
