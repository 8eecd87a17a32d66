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

TEST(IdleBuffers, FreedBufferIsHandedOutAgainForTheSameSizeClass) {
  IdleBuffers idle(64 * kMiB);
  void* first = idle.take(kHugePageBytes + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kHugePageBytes, 0u);
  idle.give_back(first, kHugePageBytes + 1);
  EXPECT_EQ(idle.idle_bytes(), 2 * kHugePageBytes);

  void* other_class = idle.take(kHugePageBytes);
  EXPECT_NE(other_class, first);
  void* same_class = idle.take(2 * kHugePageBytes);
  EXPECT_EQ(same_class, first);
  EXPECT_EQ(idle.idle_bytes(), 0u);

  idle.give_back(other_class, kHugePageBytes);
  idle.give_back(same_class, 2 * kHugePageBytes);
  EXPECT_EQ(idle.release(), 3 * kHugePageBytes);
  EXPECT_EQ(idle.idle_bytes(), 0u);
}

TEST(IdleBuffers, TheLimitCapsTheIdleBytes) {
  struct Case {
    std::size_t limit;
    std::size_t idle;  // after giving back 2, 4 and 2 MiB in that order
  };
  const Case cases[] = {
      {0, 0},                // reuse off: every buffer is freed at once
      {2 * kMiB - 1, 0},     // not even the smallest class fits
      {6 * kMiB, 6 * kMiB},  // the last 2 MiB would pass the limit
      {7 * kMiB, 6 * kMiB},
      {8 * kMiB, 8 * kMiB},
      {std::numeric_limits<std::size_t>::max(), 8 * kMiB},
  };
  for (const Case& c : cases) {
    IdleBuffers idle(c.limit);
    std::vector<std::pair<void*, std::size_t>> taken;
    for (const std::size_t bytes : {2 * kMiB, 4 * kMiB, 2 * kMiB}) {
      taken.emplace_back(idle.take(bytes), bytes);
    }
    for (const auto& [buffer, bytes] : taken) idle.give_back(buffer, bytes);
    EXPECT_EQ(idle.idle_bytes(), c.idle) << c.limit;
    EXPECT_LE(idle.idle_bytes(), c.limit);
  }
}

TEST(IdleBuffers, WarmReadiesOneBufferPerRequestWithinTheLimit) {
  struct Case {
    std::size_t limit;
    std::size_t idle;  // after warming for 3, 1, 4 and 4 MiB
  };
  const Case cases[] = {
      {0, 0},
      {7 * kMiB, 4 * kMiB},    // the first 4 MiB class fits, the others not
      {12 * kMiB, 12 * kMiB},  // 1 MiB is below the smallest class: skipped
      {64 * kMiB, 12 * kMiB},
  };
  for (const Case& c : cases) {
    IdleBuffers idle(c.limit);
    const std::size_t sizes[] = {3 * kMiB, 1 * kMiB, 4 * kMiB, 4 * kMiB};
    idle.warm(sizes);
    EXPECT_EQ(idle.idle_bytes(), c.idle) << c.limit;
    idle.warm(sizes);
    EXPECT_EQ(idle.idle_bytes(), c.idle) << c.limit << ": warming again reuses what is idle";
  }
}

TEST(IdleBuffers, LimitIsTheVariableInMiBOrAQuarterOfMemory) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::optional<std::uint64_t> mib;
    std::size_t physical, limit;
  };
  const Case cases[] = {
      {std::nullopt, 16ull << 30, 4ull << 30},
      {0, 16ull << 30, 0},
      {512, 16ull << 30, 512 * kMiB},
      {64ull << 10, 1ull << 30, 64ull << 30},  // above physical memory: the user's choice
      {std::uint64_t{1} << 50, 16ull << 30, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idle_buffer_limit(c.mib, c.physical), c.limit) << (c.mib ? *c.mib : 0);
  }
}

// ctest runs these again with TARNWICK_IDLE_BUFFER_MIB=0.
TEST(ReusedBytes, LargeOnesComeAlignedFromTheProcessIdleBuffers) {
  IdleBuffers& idle = process_idle_buffers();
  const char* mib = std::getenv("TARNWICK_IDLE_BUFFER_MIB");
  if (mib != nullptr && std::string_view(mib) == "0") {
    EXPECT_EQ(idle.limit(), 0u);
  }
  idle.release();
  const std::uint8_t* address = nullptr;
  {
    ReusedBytes bytes(3 * kHugePageBytes);
    bytes.back() = 7;
    address = bytes.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(address) % kHugePageBytes, 0u);
  }
  const bool kept = idle.limit() >= 3 * kHugePageBytes;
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
