/*
 * Checks that hash_hex gives XXH3's 128-bit digest printed high half first, each half as 16
 * zero-padded hex digits, and that a StreamingHash fed in pieces gives the digest of the whole.
 */
#include "encoding/hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tarnwick {
namespace {

TEST(HashHex, EmptyInputHasTheKnownDigest) {
  EXPECT_EQ(hash_hex({}), "99aa06d3014798d86001c324468d497f");
}

TEST(HashHex, HighHalfFirstWithLeadingZerosKept) {
  // Find inputs whose halves start with zero digits: padding must keep them.
  int found = 0;
  // Searches 4-byte inputs for three whose high or low half begins with a zero digit, the case
  // where padding matters.
  for (std::uint32_t i = 0; found < 3 && i < 100000; ++i) {
    const ByteSpan data(reinterpret_cast<const std::uint8_t*>(&i), sizeof i);
    const XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
    if (h.high64 >> 60 != 0 && h.low64 >> 60 != 0) continue;
    ++found;
    char expected[33];
    std::snprintf(expected, sizeof expected, "%016llx%016llx",
                  static_cast<unsigned long long>(h.high64), static_cast<unsigned long long>(h.low64));
    EXPECT_EQ(hash_hex(data), expected);
  }
  EXPECT_EQ(found, 3);
}

TEST(StreamingHash, PiecesHashAsTheirConcatenation) {
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Cuts at 0 and at 1000 leave empty pieces, which must not change the digest.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {0}, {1}, {240, 241}, {999}, {100, 500, 1000}};
  for (const std::vector<std::size_t>& at : cuts) {
    StreamingHash hash;
    std::size_t from = 0;
    for (const std::size_t cut : at) {
      hash.update(ByteSpan(data).subspan(from, cut - from));
      from = cut;
    }
    hash.update(ByteSpan(data).subspan(from));
    EXPECT_EQ(hash.hex(), hash_hex(data)) << at.size() << " cuts";
  }
  // A hash given no data must match the empty-input digest.
  EXPECT_EQ(StreamingHash().hex(), hash_hex({}));
}

}  // namespace
}  // namespace tarnwick
