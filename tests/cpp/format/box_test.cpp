/*
 * Tests the n-dimensional Box: intersection, bounds checks, volume and text form. It also tests
 * for_each_run, which turns copying a part between two row-major boxes into byte-offset runs. Each
 * run case is checked against an element-by-element copy built from the same index arithmetic.
 */
#include "format/box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

namespace tarnwick {
namespace {

using Dims = std::vector<std::uint64_t>;

TEST(Box, IntersectionAndContainment) {
  struct Case {
    Box a, b;
    std::optional<Box> both;
  };
  const std::vector<Case> cases = {
      {{{0, 0}, {4, 4}}, {{2, 2}, {4, 4}}, Box{{2, 2}, {2, 2}}},
      {{{0, 0}, {4, 4}}, {{4, 0}, {4, 4}}, std::nullopt},  // touching is not overlapping
      {{{1}, {2}}, {{0}, {8}}, Box{{1}, {2}}},
      {{{0}, {2}}, {{0, 0}, {2, 2}}, std::nullopt},  // ranks differ
      {{{}, {}}, {{}, {}}, Box{{}, {}}},             // scalars
  };
  for (const Case& c : cases) EXPECT_EQ(intersect(c.a, c.b), c.both) << box_text(c.a) << " " << box_text(c.b);
  // Offset 2 plus extent 2 reaches exactly the bound of 4, while offset 3 would reach 5 and fail.
  EXPECT_TRUE((Box{{2, 0}, {2, 8}}.inside({4, 8})));
  EXPECT_FALSE((Box{{3, 0}, {2, 8}}.inside({4, 8})));
  // The maximum offset plus 2 wraps around to 1, and this must not pass as inside.
  EXPECT_FALSE((Box{{~std::uint64_t{0}}, {2}}.inside({4})));  // offset + extent overflows
  EXPECT_EQ((Box{{0, 0}, {3, 0}}.volume()), 0u);
  EXPECT_EQ(box_text(Box{{2, 0}, {2, 8}}), "[2:4, 0:8]");
}

// Every run for_each_run gives copies what an element-by-element copy does.
TEST(Box, RunsCopyARegionBetweenLayouts) {
  const Box global{{0, 0, 0}, {5, 6, 7}};
  const std::vector<std::tuple<Box, Box, Box>> cases = {
      // part, from (a piece), to (a region)
      {{{1, 0, 0}, {2, 6, 7}}, {{0, 0, 0}, {3, 6, 7}}, {{1, 0, 0}, {4, 6, 7}}},  // whole rows: one run
      {{{1, 2, 3}, {2, 3, 2}}, global, {{1, 2, 3}, {2, 3, 2}}},
      {{{0, 1, 0}, {5, 2, 7}}, {{0, 0, 0}, {5, 3, 7}}, global},
  };
  for (const auto& [part, from, to] : cases) {
    std::vector<int> source(from.volume()), expected(to.volume(), -1), got(to.volume(), -1);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int>(i);
    for (std::uint64_t a = 0; a < part.shape[0]; ++a) {
      for (std::uint64_t b = 0; b < part.shape[1]; ++b) {
        for (std::uint64_t c = 0; c < part.shape[2]; ++c) {
          const Dims at{part.offsets[0] + a, part.offsets[1] + b, part.offsets[2] + c};
          // Row-major linear index of the current point within a box, counted from that box's
          // offsets.
          const auto local = [&](const Box& box) {
            return ((at[0] - box.offsets[0]) * box.shape[1] + at[1] - box.offsets[1]) * box.shape[2] + at[2] -
                   box.offsets[2];
          };
          expected[local(to)] = source[local(from)];
        }
      }
    }
    std::size_t runs = 0;
    // Offsets and lengths are in bytes, since the element size passed is sizeof(int).
    for_each_run(part, from, to, sizeof(int), [&](std::uint64_t src, std::uint64_t dst, std::uint64_t length) {
      std::memcpy(reinterpret_cast<char*>(got.data()) + dst, reinterpret_cast<const char*>(source.data()) + src,
                  length);
      ++runs;
    });
    EXPECT_EQ(got, expected) << box_text(part);
    // When rows match in every layout, the whole part is contiguous in both. In the first case
    // this gives one run of 2 * 6 * 7 * 4 = 336 bytes.
    if (part.shape[1] == from.shape[1] && part.shape[1] == to.shape[1]) EXPECT_EQ(runs, 1u);
  }
}

}  // namespace
}  // namespace tarnwick
