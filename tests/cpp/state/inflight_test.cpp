/*
 * Tests InFlight's pin and claim bookkeeping. pin() counts each listed id and undoes that count
 * when the returned guard is destroyed. claim() succeeds only when none of its ids is pinned, and
 * it marks them doomed while the claim lives. The cases cover counting, a refused claim that
 * leaves no trace, duplicate ids in one pin, and a waiter that is woken when a pin is released.
 */
#include "state/inflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick {
namespace {

// Builds a distinct id from one byte in the last position; the other fifteen bytes keep what a
// default Uuid holds.
Uuid id_of(std::uint8_t n) {
  Uuid id;
  id.bytes[15] = n;
  return id;
}

TEST(InFlight, PinsCountAndBlockClaimsUntilAllAreReleased) {
  auto inflight = InFlight::create();
  const Uuid a = id_of(1);
  auto first = std::make_optional(inflight->pin({a}));
  auto second = std::make_optional(inflight->pin({a}));
  EXPECT_EQ(inflight->pin_count(a), 2u);
  first.reset();
  EXPECT_EQ(inflight->pin_count(a), 1u);
  // One pin is still held, so the claim is refused.
  EXPECT_FALSE(inflight->claim({a}));
  second.reset();
  EXPECT_EQ(inflight->pin_count(a), 0u);
  EXPECT_TRUE(inflight->claim({a}));
}

TEST(InFlight, FailedClaimChangesNothing) {
  auto inflight = InFlight::create();
  const Uuid a = id_of(1), b = id_of(2);
  const PinGuard pin = inflight->pin({b});
  // b is pinned, so the claim of both fails, and a must not be left doomed by the half of the
  // claim that could have gone through.
  EXPECT_FALSE(inflight->claim({a, b}));
  EXPECT_FALSE(inflight->is_doomed(a));
}

TEST(InFlight, ClaimedIdsAreDoomedUntilReleasedAndCanStillBePinned) {
  auto inflight = InFlight::create();
  const Uuid a = id_of(1);
  {
    auto claim = inflight->claim({a});
    ASSERT_TRUE(claim);
    EXPECT_TRUE(inflight->is_doomed(a));
    // A doomed id can still be pinned; being claimed does not block pins.
    const PinGuard pin = inflight->pin({a});
    EXPECT_EQ(inflight->pin_count(a), 1u);
  }
  EXPECT_FALSE(inflight->is_doomed(a));
}

TEST(InFlight, DuplicateIdsInOnePinCountTwiceAndLeaveTogether) {
  auto inflight = InFlight::create();
  const Uuid a = id_of(1);
  {
    // The same id listed twice adds two to its count, and the one guard removes both.
    const PinGuard pin = inflight->pin({a, a});
    EXPECT_EQ(inflight->pin_count(a), 2u);
  }
  EXPECT_EQ(inflight->pin_count(a), 0u);
}

TEST(InFlight, ReleasingAPinWakesAWaiter) {
  auto inflight = InFlight::create();
  const Uuid a = id_of(1);
  auto pin = std::make_optional(inflight->pin({a}));
  std::atomic<bool> unpinned{false};
  std::thread waiter([&] {
    // The deadline is 30 seconds away. The pin may be reset before or after the wait starts, and
    // either way the result is true.
    unpinned = inflight->wait_unpinned({a}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  pin.reset();
  waiter.join();
  EXPECT_TRUE(unpinned.load());
  // With nothing pinned, even a deadline that has already passed gives true.
  EXPECT_FALSE(inflight->wait_unpinned({a}, std::chrono::steady_clock::now()) == false);
}

}  // namespace
}  // namespace tarnwick
