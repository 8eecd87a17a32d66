#include "encoding/frame_plan.h"

#include <gtest/gtest.h>

#include "encoding/compression.h"

namespace tarnwick {
namespace {

TensorEntry indexed(std::uint64_t raw_size, std::vector<std::uint64_t> sizes) {
  TensorEntry record;
  record.name = "w";
  record.dtype = "float32";
  record.shape = {raw_size / 4};
  record.raw_size = raw_size;
  for (const std::uint64_t size : sizes) {
    record.compressed_size += size;
    record.frame_hashes.push_back("h");
  }
  record.frame_sizes = std::move(sizes);
  return record;
}

TEST(FramePlan, ReadsOnlyTheFramesThatHoldTheRanges) {
  const std::uint64_t F = kFrameBytes;
  const TensorEntry record = indexed(3 * F + 100, {10, 20, 30, 5});
  struct Case {
    std::vector<ByteRange> ranges;
    std::vector<FrameRun> runs;
  };
  const std::vector<Case> cases = {
      {{{0, 4}}, {{0, 1, 0, 10, 0, F}}},
      {{{F - 1, F + 1}}, {{0, 2, 0, 30, 0, 2 * F}}},
      {{{3 * F, 3 * F + 100}}, {{3, 4, 60, 5, 3 * F, 100}}},
      {{{0, 1}, {2 * F, 2 * F + 1}}, {{0, 1, 0, 10, 0, F}, {2, 3, 30, 30, 2 * F, F}}},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<FrameRun>> runs = plan_frames(record, c.ranges);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), c.runs.size());
    for (std::size_t i = 0; i < runs->size(); ++i) {
      EXPECT_EQ((*runs)[i].first_frame, c.runs[i].first_frame);
      EXPECT_EQ((*runs)[i].end_frame, c.runs[i].end_frame);
      EXPECT_EQ((*runs)[i].stored_offset, c.runs[i].stored_offset);
      EXPECT_EQ((*runs)[i].stored_length, c.runs[i].stored_length);
      EXPECT_EQ((*runs)[i].raw_offset, c.runs[i].raw_offset);
      EXPECT_EQ((*runs)[i].raw_length, c.runs[i].raw_length);
    }
  }
}

TEST(FramePlan, AnIndexThatDoesNotAddUpIsNotUsed) {
  const std::uint64_t F = kFrameBytes;
  TensorEntry wrong_total = indexed(2 * F, {10, 20});
  wrong_total.compressed_size = 31;
  EXPECT_FALSE(plan_frames(wrong_total, {{0, 1}}));
  EXPECT_FALSE(plan_frames(indexed(3 * F, {10, 20}), {{0, 1}}));  // too few frames
  EXPECT_FALSE(plan_frames(indexed(2 * F, {10, 20}), {{0, 2 * F + 1}}));  // past the end
  EXPECT_FALSE(plan_frames(TensorEntry{}, {{0, 1}}));  // no index
}

TEST(FramePlan, AShuffledPayloadHasOneRangePerBytePlane) {
  TensorEntry record = indexed(4 * 100, {});
  record.shuffled = true;
  const std::vector<ByteRange> planes = element_ranges(record, 10, 20);
  ASSERT_EQ(planes.size(), 4u);
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(planes[k].begin, k * 100 + 10);
    EXPECT_EQ(planes[k].end, k * 100 + 20);
  }
  record.shuffled = false;
  ASSERT_EQ(element_ranges(record, 10, 20).size(), 1u);
  EXPECT_EQ(element_ranges(record, 10, 20)[0].begin, 40u);
}

}  // namespace
}  // namespace tarnwick
