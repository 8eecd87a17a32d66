/*
 * Tests frame planning for ranged reads of compressed tensor payloads. plan_frames maps raw byte
 * ranges to runs of whole frames, giving each run's stored and raw offsets and lengths from the
 * record's frame index. It returns nothing when that index does not add up or a range lies past
 * the end. piece_frame_bytes picks the frame size for a piece, compress_payload writes the index
 * into a piece's record, and element_ranges turns an element range into byte ranges, one per byte
 * plane when the payload is shuffled.
 */
#include "encoding/frame_plan.h"

#include <gtest/gtest.h>

#include "encoding/compression.h"
#include "encoding/hash.h"

namespace tarnwick {
namespace {

// Builds a float32 record of raw_size bytes whose frame index lists the given stored sizes, with
// one placeholder hash per frame and compressed_size their sum: {10, 20, 30, 5} gives four frames
// and 65 bytes.
TensorEntry indexed(std::uint64_t raw_size, std::vector<std::uint64_t> sizes) {
  TensorEntry record;
  record.name = std::string("w");
  record.dtype = std::string("float32");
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
  // Runs read first_frame, end_frame (one past the last), stored_offset, stored_length, raw_offset
  // and raw_length. A range crossing the first frame edge needs frames 0 and 1, 30 stored bytes.
  // The last frame starts at 10 + 20 + 30 = 60 and holds only 100 raw bytes. Ranges in frames 0
  // and 2 give two runs, skipping frame 1.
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

TEST(FramePlan, APieceIsCutInFramesOfAnEighthOfEachLaneWithinBounds) {
  const std::uint64_t MiB = 1 << 20, KiB = 1 << 10;
  struct Case {
    std::uint64_t raw_size, lanes;
    std::size_t frame;
  };
  // The cases fit the bytes per lane over eight, rounded up to a power of two and held between 256
  // KiB and 4 MiB: 4 MiB / 8 = 512 KiB, 4 MiB + 1 rounds up to 1 MiB, 64 MiB in 4 lanes gives 2
  // MiB, and 0 lanes acts like 1.
  const Case cases[] = {
      {0, 1, 256 * KiB},          {100, 1, 256 * KiB},      {2 * MiB, 1, 256 * KiB},
      {4 * MiB, 1, 512 * KiB},    {4 * MiB + 1, 1, 1 * MiB},  {5 * MiB, 1, 1 * MiB},
      {8 * MiB, 1, 1 * MiB},      {32 * MiB, 1, 4 * MiB},   {1ull << 40, 1, 4 * MiB},
      {4 * MiB, 4, 256 * KiB},    {16 * MiB, 2, 1 * MiB},   {64 * MiB, 4, 2 * MiB},
      {3, 4, 256 * KiB},          {4 * MiB, 0, 512 * KiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(piece_frame_bytes(c.raw_size, c.lanes), c.frame) << c.raw_size << " bytes in " << c.lanes << " lanes";
  }
}

TEST(FramePlan, FindsTheFramesOfAPieceCutFinerThanTheDefault) {
  const std::uint64_t F = 1 << 20;
  // Frames of 1 MiB: four whole frames and one of 8 bytes.
  TensorEntry record = indexed(4 * F + 8, {10, 20, 30, 40, 5});
  record.frame_bytes = F;
  // The first range crosses frames 0 and 1; the second lies in frame 4, stored after 10 + 20 + 30
  // + 40 = 100 bytes.
  const std::optional<std::vector<FrameRun>> runs = plan_frames(record, {{F - 4, F + 4}, {4 * F, 4 * F + 8}});
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].first_frame, 0u);
  EXPECT_EQ((*runs)[0].end_frame, 2u);
  EXPECT_EQ((*runs)[0].stored_length, 30u);
  EXPECT_EQ((*runs)[0].raw_length, 2 * F);
  EXPECT_EQ((*runs)[1].stored_offset, 100u);
  EXPECT_EQ((*runs)[1].raw_offset, 4 * F);
  EXPECT_EQ((*runs)[1].raw_length, 8u);

  // Read as if every frame held kFrameBytes (a reader that does not know
  // frame_bytes), the index has too many frames and is not used; a frame
  // size no writer makes is not trusted either.
  record.frame_bytes.reset();
  EXPECT_FALSE(plan_frames(record, {{0, 1}}));
  // Zero and twice kFrameBytes are both refused.
  for (const std::uint64_t odd : {std::uint64_t{0}, std::uint64_t{kFrameBytes} * 2}) {
    record.frame_bytes = odd;
    EXPECT_FALSE(plan_frames(record, {{0, 1}})) << odd;
  }
}

TEST(FramePlan, APiecesPayloadCarriesItsFrameIndexAndDecodesWhole) {
  const std::size_t size = (4 << 20) + 12;  // frames of 1 MiB, the last of 12 bytes
  ReusedBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (const CompressionAlgo algo : {CompressionAlgo::zstd(3), CompressionAlgo::none()}) {
    TensorEntry piece = indexed(size, {1, 2});  // a stale index, replaced
    // A global_shape twice the local element count makes this a piece of a larger tensor.
    piece.global_shape = std::vector<std::uint64_t>{size / 4 * 2};
    piece.global_offsets = {0};
    const ReusedBytes payload = compress_payload(bytes, algo, piece).value();
    // (4 MiB + 12) / 8 rounds up to frames of 1 MiB: four of 1 MiB and one of 12 bytes.
    EXPECT_EQ(piece.frame_bytes, std::optional<std::uint64_t>(1 << 20));
    ASSERT_EQ(piece.frame_sizes.size(), 5u);
    EXPECT_EQ(piece.compressed_size, payload.size());
    std::uint64_t at = 0;
    for (std::size_t f = 0; f < 5; ++f) {
      // Each frame's hash covers its own slice of the payload, taken in order.
      EXPECT_EQ(piece.frame_hashes[f], hash_hex(ByteSpan(payload).subspan(at, piece.frame_sizes[f])));
      at += piece.frame_sizes[f];
    }
    EXPECT_EQ(at, payload.size());
    EXPECT_EQ(piece.hash_compressed, hash_hex(payload));
    // Any reader's whole decode, which knows nothing of frame sizes.
    EXPECT_TRUE(decompress(payload, algo).value() == bytes);

    // A whole tensor keeps frames of kFrameBytes and records no index.
    TensorEntry whole = piece;
    whole.global_shape.reset();
    (void)compress_payload(bytes, algo, whole).value();
    EXPECT_TRUE(whole.frame_sizes.empty() && whole.frame_hashes.empty() && !whole.frame_bytes);
  }
  // A shuffled piece (a delta of 4-byte elements) is cut by its planes of
  // 1 MiB: frames of 256 KiB.
  TensorEntry delta = indexed(size, {});
  // global_shape is set, so this is still a piece even though it matches the local element count.
  delta.global_shape = std::vector<std::uint64_t>{size / 4};
  delta.global_offsets = {0};
  delta.shuffled = true;
  (void)compress_payload(bytes, CompressionAlgo::zstd(3), delta).value();
  EXPECT_EQ(delta.frame_bytes, std::optional<std::uint64_t>(256 << 10));
  // 4 MiB + 12 bytes in frames of 256 KiB is 16 whole frames and 12 bytes, 17 in all.
  EXPECT_EQ(delta.frame_sizes.size(), 17u);
}

TEST(FramePlan, AnIndexThatDoesNotAddUpIsNotUsed) {
  const std::uint64_t F = kFrameBytes;
  TensorEntry wrong_total = indexed(2 * F, {10, 20});
  // The frames add to 30, one short of compressed_size.
  wrong_total.compressed_size = 31;
  EXPECT_FALSE(plan_frames(wrong_total, {{0, 1}}));
  EXPECT_FALSE(plan_frames(indexed(3 * F, {10, 20}), {{0, 1}}));  // too few frames
  EXPECT_FALSE(plan_frames(indexed(2 * F, {10, 20}), {{0, 2 * F + 1}}));  // past the end
  EXPECT_FALSE(plan_frames(TensorEntry{}, {{0, 1}}));  // no index
}

TEST(FramePlan, AShuffledPayloadHasOneRangePerBytePlane) {
  TensorEntry record = indexed(4 * 100, {});
  record.shuffled = true;
  // Elements 10 to 20 of a 4-byte type with 100 elements: in the shuffled layout plane k holds
  // byte k of every element, starting at k * 100.
  const std::vector<ByteRange> planes = element_ranges(record, 10, 20);
  ASSERT_EQ(planes.size(), 4u);
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(planes[k].begin, k * 100 + 10);
    EXPECT_EQ(planes[k].end, k * 100 + 20);
  }
  record.shuffled = false;
  ASSERT_EQ(element_ranges(record, 10, 20).size(), 1u);
  // Unshuffled, one range starting at 10 * 4 = 40.
  EXPECT_EQ(element_ranges(record, 10, 20)[0].begin, 40u);
}

}  // namespace
}  // namespace tarnwick
