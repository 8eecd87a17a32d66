#include "coordinator/pace.h"

#include <cstdio>

namespace tarnwick {
namespace {

// A rung up roughly doubles the compression's cost at these levels, so a
// save must fit its interval twice over before the pace slows down.
constexpr int kHeadroom = 2;

// Levels between the ceiling and the fastest that change the speed enough
// to matter, fastest last.
constexpr std::int32_t kRungs[] = {12, 9, 6, 3, 1, -1};

std::string seconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

SavePace::SavePace(CompressionAlgo configured) {
  rungs_.push_back(configured.level);
  for (const std::int32_t level : kRungs) {
    if (level < configured.level && level >= kFastestPaceLevel) rungs_.push_back(level);
  }
}

std::optional<PaceChange> SavePace::observe(const SaveTiming& timing) {
  const std::size_t before = rung_;
  std::string reason;
  if (timing.next_arrived) {
    reason = "the next save arrived while one that took " + seconds(timing.took) + " was running";
  } else if (timing.interval && timing.took > *timing.interval) {
    reason = "a save took " + seconds(timing.took) + ", more than the " + seconds(*timing.interval) +
             " between the last two saves";
  }
  if (!reason.empty()) {
    if (rung_ + 1 < rungs_.size()) ++rung_;
  } else if (rung_ > 0 && timing.interval && timing.took * kHeadroom <= *timing.interval) {
    --rung_;
    reason = "a save took " + seconds(timing.took) + " of the " + seconds(*timing.interval) +
             " between the last two saves";
    if (rung_ == 0) reason += "; back to the configured level";
  }
  if (rung_ == before) return std::nullopt;
  return PaceChange{.from = rungs_[before], .to = rungs_[rung_], .reason = std::move(reason)};
}

}  // namespace tarnwick
