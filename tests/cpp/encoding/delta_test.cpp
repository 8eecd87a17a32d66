/*
 * Tests the XOR delta helpers: making a delta from two equal-length buffers, applying it to a new
 * buffer or in place, making the byte-shuffled delta in one pass, rejecting unequal lengths,
 * comparing whole buffers, and the pays_off probe that decides whether a delta is worth storing.
 * Kernel tests run once per entry of test::kBothKernelBuilds, with a test::KernelBuild alive for
 * that pass, so baseline and best kernels must give the same bytes. Sizes sit on and around
 * kBlockBytes and past lanes::kStreamFrom, so whole blocks, odd tails and the longest inputs are
 * each reached.
 */
#include "encoding/delta.h"

#include <gtest/gtest.h>

#include <random>

#include "encoding/blocks.h"
#include "encoding/shuffle.h"
#include "test_data.h"

namespace tarnwick {
namespace {

TEST(Delta, ApplyingTheXorGivesTheNewBytes) {
  for (const bool baseline : test::kBothKernelBuilds) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    test::KernelBuild build(baseline);
    // Empty, one byte, one short of a block, exactly a block, three blocks plus a 7-byte tail, and
    // 33 bytes past lanes::kStreamFrom.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBlockBytes - 1, kBlockBytes,
                                   3 * kBlockBytes + 7, lanes::kStreamFrom + 33}) {
      const ReusedBytes a = test::patterned(size, 1);
      const ReusedBytes b = test::patterned(size, 2);
      // The lengths are equal, so the Result must hold a value.
      const ReusedBytes delta = *xor_bytes(a, b);
      EXPECT_EQ(*apply_delta(a, delta), b) << size;
      // The same delta passed as a temporary must give the same bytes as the call with an lvalue.
      EXPECT_EQ(*apply_delta(a, ReusedBytes(delta)), b) << size;
    }
  }
}

TEST(Delta, LengthsThatDifferAreDeltaErrors) {
  const ReusedBytes four(4), three(3);
  struct Case {
    Result<ReusedBytes> result;
    std::string text;
  };
  // apply_delta names both lengths, base first; xor_bytes and shuffled_xor_bytes give one fixed
  // text whatever the lengths are.
  const Case cases[] = {
      {apply_delta(four, three), "base length 4 != delta length 3"},
      {apply_delta(four, ReusedBytes(3)), "base length 4 != delta length 3"},
      {xor_bytes(four, three), "xor_bytes requires equal lengths"},
      {shuffled_xor_bytes(four, three, 2), "xor_bytes requires equal lengths"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    // Every display starts with the same "Delta error: " prefix.
    EXPECT_EQ(c.result.error().display(), "Delta error: " + c.text);
  }
}

TEST(Delta, ShuffledDeltaMadeInOnePassAndAppliedInPlace) {
  for (const bool baseline : test::kBothKernelBuilds) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    test::KernelBuild build(baseline);
    for (const std::size_t n : {1, 2, 3, 4, 8, 16}) {
      const std::size_t block = kBlockBytes / n;
      // Sizes scale with the element width n: for n = 4, 33 * 4 + 1 = 133 bytes is 33 whole
      // elements and one spare byte, and n - 1 is less than one element.
      for (const std::size_t size : {std::size_t{0}, n - 1, 33 * n + 1, block * n + 2 * n + 1,
                                     3 * block * n + 5, lanes::kStreamFrom + 32 * n + 3}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " size " << size);
        const ReusedBytes base = test::patterned(size, 1);
        const ReusedBytes wanted = test::patterned(size, 2);
        const ReusedBytes delta = *xor_bytes(base, wanted);
        // The one-pass form must equal shuffling the plain delta afterwards.
        EXPECT_EQ(*shuffled_xor_bytes(base, wanted, n), *shuffle(delta, n));
        ReusedBytes in_place = base;
        ASSERT_TRUE(apply_delta_in_place(in_place, delta));
        EXPECT_EQ(in_place, wanted);
        // Reset to base first: XOR is its own inverse, so applying the delta again to wanted would
        // give base back.
        in_place = base;
        ASSERT_TRUE(apply_shuffled_delta_in_place(in_place, *shuffle(delta, n), n));
        EXPECT_EQ(in_place, wanted);
      }
    }
  }
}

TEST(Delta, InPlaceLengthsThatDifferLeaveTheBaseAlone) {
  ReusedBytes base = {1, 2, 3, 4};
  const Result<void> plain = apply_delta_in_place(base, ReusedBytes(3, 0xFF));
  // One delta is one byte short and the other one byte long, and each must be caught before any
  // byte of base changes.
  const Result<void> shuffled = apply_shuffled_delta_in_place(base, ReusedBytes(5, 0xFF), 2);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(shuffled);
  EXPECT_EQ(plain.error().display(), "Delta error: base length 4 != delta length 3");
  EXPECT_EQ(shuffled.error().display(), "Delta error: base length 4 != delta length 5");
  EXPECT_EQ(base, (ReusedBytes{1, 2, 3, 4}));
}

TEST(Delta, BuffersEqualLooksAtEveryBlock) {
  const ReusedBytes a = test::patterned(3 << 20);
  // 3 MiB spans many blocks; flipping one bit in the first or the last byte shows the comparison
  // reaches both ends.
  ReusedBytes last = a, first = a;
  last.back() ^= 1;
  first.front() ^= 1;
  EXPECT_TRUE(buffers_equal(a, ReusedBytes(a)));
  EXPECT_FALSE(buffers_equal(a, last));
  EXPECT_FALSE(buffers_equal(a, first));
  EXPECT_TRUE(buffers_equal({}, {}));
}

TEST(PaysOff, Probe) {
  const ReusedBytes weights = test::normal_floats(16384, 1);   // 64 KiB
  const ReusedBytes other = test::normal_floats(16384, 2);
  ReusedBytes nudged = weights;  // a few elements changed: the XOR is mostly zeros
  // Every 4096th byte of the 65536 is changed, 16 bytes in all.
  for (std::size_t i = 0; i < nudged.size(); i += 4096) nudged[i] ^= 0x5A;
  const CompressionAlgo zstd = CompressionAlgo::zstd(3);
  const CompressionAlgo none = CompressionAlgo::none();
  struct Case {
    const char* what;
    ReusedBytes base, next;
    CompressionAlgo algo;
    std::size_t element;
    double ratio;
    bool expected;
  };
  // The 8191-byte cases count as paying off even at ratio 0.0 with an all-0xFF XOR. With
  // CompressionAlgo::none only the ratio above 1 gives true, even for all-zero data, while with
  // zstd at 0.95 related weights pay off and unrelated ones do not. The last case pairs 8191 bytes
  // with 64 KiB and still gets true, so the shorter side sets the probe length.
  const Case cases[] = {
      {"8191 bytes whatever they hold", ReusedBytes(8191, 0), ReusedBytes(8191, 0xFF), zstd, 4, 0.0, true},
      {"uncompressed, ratio 1", weights, other, none, 4, 1.0, false},
      {"uncompressed, ratio below 1", ReusedBytes(8192, 0), ReusedBytes(8192, 0), none, 1, 0.95, false},
      {"uncompressed, ratio above 1", weights, other, none, 4, 1.01, true},
      {"identical prefixes", weights, weights, zstd, 4, 0.95, true},
      {"a few bytes changed", weights, nudged, zstd, 4, 0.95, true},
      {"unrelated weights", weights, other, zstd, 4, 0.95, false},
      {"shorter side decides the probe length", ReusedBytes(8191, 0), weights, zstd, 4, 0.0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pays_off(c.base, c.next, c.algo, c.element, c.ratio), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick
