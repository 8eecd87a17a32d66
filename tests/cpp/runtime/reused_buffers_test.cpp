#include "runtime/reused_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(IdleBuffers, FreedBufferIsHandedOutAgainForASizeItFits) {
  IdleBuffers idle(kNoIdleCap);
  void* first = idle.take(kHugePageBytes + 1);
  void* other_class = idle.take(kHugePageBytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kHugePageBytes, 0u);
  idle.give_back(first, kHugePageBytes + 1);
  idle.give_back(other_class, kHugePageBytes);
  EXPECT_EQ(idle.idle_bytes(), 3 * kHugePageBytes);

  // 2 MiB would leave half of a 4 MiB buffer unused, more than a quarter:
  // it takes the 2 MiB one.
  EXPECT_EQ(idle.take(kHugePageBytes), other_class);
  void* same_class = idle.take(2 * kHugePageBytes);
  EXPECT_EQ(same_class, first);
  EXPECT_EQ(idle.idle_bytes(), 0u);
  idle.give_back(other_class, kHugePageBytes);
  idle.give_back(same_class, 2 * kHugePageBytes);

  // 16 MiB is handed a free 20 MiB buffer (a quarter more), and gives back
  // all 20 MiB of it.
  void* twenty = idle.take(20 * kMiB);
  idle.give_back(twenty, 20 * kMiB);
  void* sixteen = idle.take(16 * kMiB);
  EXPECT_EQ(sixteen, twenty);
  idle.give_back(sixteen, 16 * kMiB);
  EXPECT_EQ(idle.release(), 20 * kMiB) << "taking 20 MiB, a new peak, freed the smaller ones";
  EXPECT_EQ(idle.idle_bytes(), 0u);
}

// Reuse never holds more than the process had in use at its busiest: a
// buffer that does not fit what is idle frees idle ones first.
TEST(IdleBuffers, InUseAndIdleStayWithinTheBusiestMoment) {
  struct Case {
    const char* what;
    std::vector<std::size_t> first;  // MiB taken at once, then all given back
    std::size_t then;                // MiB taken after that
    std::size_t idle;                // MiB idle after it
  };
  const Case cases[] = {
      {"a fit leaves the rest idle", {4, 4, 2}, 2, 8},
      {"a new buffer frees the idle ones it would pass the peak by", {8}, 2, 0},
      {"and only as many as it must", {8, 8, 8}, 2, 16},
      {"a new peak frees every idle buffer", {4}, 6, 0},
  };
  for (const Case& c : cases) {
    IdleBuffers idle(kNoIdleCap);
    std::vector<std::pair<void*, std::size_t>> taken;
    for (const std::size_t mib : c.first) taken.emplace_back(idle.take(mib * kMiB), mib * kMiB);
    for (const auto& [buffer, bytes] : taken) idle.give_back(buffer, bytes);
    void* then = idle.take(c.then * kMiB);
    EXPECT_EQ(idle.idle_bytes(), c.idle * kMiB) << c.what;
    EXPECT_LE(idle.in_use_bytes() + idle.idle_bytes(), idle.peak_bytes()) << c.what;
    idle.give_back(then, c.then * kMiB);
    EXPECT_LE(idle.in_use_bytes() + idle.idle_bytes(), idle.peak_bytes()) << c.what;
  }
}

TEST(IdleBuffers, TheCapLimitsTheIdleBytes) {
  struct Case {
    std::size_t cap;
    std::size_t idle;  // after giving back 2, 4 and 2 MiB in that order
  };
  const Case cases[] = {
      {0, 0},                // reuse off: every buffer is freed at once
      {2 * kMiB - 1, 0},     // not even the smallest class fits
      {6 * kMiB, 6 * kMiB},  // the last 2 MiB would pass the cap
      {7 * kMiB, 6 * kMiB},
      {8 * kMiB, 8 * kMiB},
      {kNoIdleCap, 8 * kMiB},
  };
  for (const Case& c : cases) {
    IdleBuffers idle(c.cap);
    std::vector<std::pair<void*, std::size_t>> taken;
    for (const std::size_t bytes : {2 * kMiB, 4 * kMiB, 2 * kMiB}) {
      taken.emplace_back(idle.take(bytes), bytes);
    }
    for (const auto& [buffer, bytes] : taken) idle.give_back(buffer, bytes);
    EXPECT_EQ(idle.idle_bytes(), c.idle) << c.cap;
    EXPECT_EQ(idle.in_use_bytes(), 0u) << c.cap;
  }
}

TEST(IdleBuffers, UnusedBuffersAreGivenBackAndTheBoundStartsAfresh) {
  IdleBuffers idle(kNoIdleCap);
  void* kept = idle.take(4 * kMiB);
  void* freed = idle.take(8 * kMiB);
  idle.give_back(freed, 8 * kMiB);
  const auto after_use = IdleBuffers::Clock::now();
  EXPECT_EQ(idle.release_if_unused_since(after_use - std::chrono::hours(1)), 0u)
      << "used since the cutoff: kept";
  EXPECT_EQ(idle.idle_bytes(), 8 * kMiB);
  EXPECT_EQ(idle.release_if_unused_since(after_use + std::chrono::seconds(1)), 8 * kMiB);
  EXPECT_EQ(idle.idle_bytes(), 0u);
  EXPECT_EQ(idle.peak_bytes(), 4 * kMiB) << "the bound is what is still in use";
  idle.give_back(kept, 4 * kMiB);
  EXPECT_EQ(idle.idle_bytes(), 4 * kMiB);
}

TEST(IdleBuffers, CapIsTheVariableInMiBOrNone) {
  struct Case {
    std::optional<std::uint64_t> mib;
    std::size_t cap;
  };
  const Case cases[] = {
      {std::nullopt, kNoIdleCap},
      {0, 0},
      {512, 512 * kMiB},
      {std::uint64_t{1} << 50, kNoIdleCap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idle_buffer_cap(c.mib), c.cap) << (c.mib ? *c.mib : 0);
  }
}

// ctest runs these again with TARNWICK_IDLE_BUFFER_MIB=0.
TEST(ReusedBytes, LargeOnesComeAlignedFromTheProcessIdleBuffers) {
  IdleBuffers& idle = process_idle_buffers();
  const char* mib = std::getenv("TARNWICK_IDLE_BUFFER_MIB");
  if (mib != nullptr && std::string_view(mib) == "0") {
    EXPECT_EQ(idle.cap(), 0u);
  }
  idle.release();
  const std::uint8_t* address = nullptr;
  {
    ReusedBytes bytes(3 * kHugePageBytes);
    bytes.back() = 7;
    address = bytes.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(address) % kHugePageBytes, 0u);
  }
  const bool kept = idle.cap() >= 3 * kHugePageBytes;
  EXPECT_EQ(idle.idle_bytes(), kept ? 3 * kHugePageBytes : 0);
  ReusedBytes again(3 * kHugePageBytes, 0);
  if (kept) {
    EXPECT_EQ(again.data(), address);
  }
  EXPECT_EQ(again.back(), 0) << "an explicit value is written even into reused memory";
  again = ReusedBytes();
  idle.release();

  { ReusedBytes small(kHugePageBytes - 1); }
  EXPECT_EQ(idle.idle_bytes(), 0u) << "buffers below 2 MiB come from the heap";
}

}  // namespace
}  // namespace tarnwick
