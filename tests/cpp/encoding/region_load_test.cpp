/*
 * Saves one float32 tensor of kCount elements through MiniStore, then loads element ranges [begin,
 * end) of it with load_elements_raw_into and compares them with the saved bytes. Each range is
 * loaded twice: once with the worker reading its own frames, and once with a PayloadReader
 * prepared from element_reads, and both passes must report the same number of payload bytes. The
 * tests cover zstd and uncompressed pieces, a shuffled delta piece over a base snapshot, and a
 * pack with one damaged frame.
 */
#include "encoding/region_load.h"

#include <gtest/gtest.h>

#include <cstring>

#include "encoding/frame_plan.h"
#include "encoding/pipeline_fixtures.h"

namespace tarnwick {
namespace {

using pipeline_test::MiniStore;
using pipeline_test::nudged;
using pipeline_test::tensor;
using pipeline_test::uuid;
using pipeline_test::weights;

constexpr std::uint64_t kCount = 1 << 20;  // float32 elements: a piece of 4 MiB, frames of 512 KiB
// 131072 elements per frame, so element e sits in frame e / kPerFrame: element kPerFrame - 1 is in
// frame 0 and kPerFrame is in frame 1.
constexpr std::uint64_t kPerFrame = (512 << 10) / 4;

TensorData piece(std::string name, ReusedBytes data) {
  TensorData t = tensor(std::move(name), "float32", std::move(data));
  t.placement = Placement{{2 * kCount}, {kCount}};
  return t;
}

struct Range {
  const char* what;
  std::uint64_t begin, end;
  std::uint64_t frames;  // how many frames hold it
};

// The frames counts follow from kPerFrame, with end exclusive. For example, kPerFrame / 2 to 3 *
// kPerFrame + 5 ends at element 3 * kPerFrame + 4, which lies in frame 3, so frames 0 to 3 make 4.
const Range kRanges[] = {
    {"the first element", 0, 1, 1},
    {"inside one frame", 10, 20, 1},
    {"one frame exactly", kPerFrame, 2 * kPerFrame, 1},
    {"across a frame boundary", kPerFrame - 1, kPerFrame + 1, 2},
    {"whole frames and parts of two more", kPerFrame / 2, 3 * kPerFrame + 5, 4},
    {"all but the first and last element", 1, kCount - 1, 8},
    {"the last element", kCount - 1, kCount, 1},
};

// Elements [begin, end) of record loaded as a region load does, checked
// against the bytes saved, with its frames read by the worker and read
// ahead by a PayloadReader; returns the payload bytes read.
std::uint64_t load_and_check(MiniStore& store, const Uuid& id, const TensorEntry& record, const Range& range,
                             const ReusedBytes& expected) {
  const MiniStore::Snapshot& s = store.snapshots.at(id);
  const LoadContext context{s.base, s.compression, s.pack, nullptr, store.lookup(), *store.storage};
  const std::optional<std::string> pack = s.pack;
  std::uint64_t bytes = 0;
  // The pass without read-ahead runs first, so its byte count is there for the read-ahead pass to
  // match.
  for (const bool read_ahead : {false, true}) {
    std::optional<PayloadReader> reader;
    if (read_ahead) {
      // One group holding the record's reads; take(0) hands that group's payloads to the load.
      reader.emplace(std::vector<std::vector<PayloadToRead>>{element_reads(record, &pack, range.begin, range.end)},
                     *store.storage);
    }
    // Pre-filled with 0xEE so that any byte the load fails to write shows up in the memcmp.
    ReusedBytes out((range.end - range.begin) * 4, 0xEE);
    const Result<std::uint64_t> read = load_elements_raw_into(record, s.base, s.compression, pack, context,
                                                              range.begin, range.end, out,
                                                              reader ? reader->take(0) : TakenPayloads{});
    EXPECT_TRUE(read) << range.what << ": " << (read ? "" : read.error().text());
    EXPECT_EQ(0, std::memcmp(out.data(), expected.data() + range.begin * 4, out.size())) << range.what;
    // On the first pass read_ahead is false and this holds trivially. On the second pass the count
    // must equal the first pass's.
    EXPECT_TRUE(!read_ahead || read.value_or(0) == bytes) << range.what;
    bytes = read.value_or(0);
  }
  return bytes;
}

TEST(RegionLoad, ElementsOfAPieceComeFromItsFramesAlone) {
  for (const CompressionAlgo algo : {CompressionAlgo::zstd(3), CompressionAlgo::none()}) {
    MiniStore store;
    const ReusedBytes bytes = weights(kCount, 1);
    const TensorEntry record = store.save(uuid(1), {piece("w", bytes)}, std::nullopt, pipeline_test::kNoRules, algo)[0];
    // 4 MiB of data in frames of 512 KiB gives 8 frames.
    ASSERT_EQ(record.frame_sizes.size(), 8u);
    for (const Range& range : kRanges) {
      const std::uint64_t read = load_and_check(store, uuid(1), record, range, bytes);
      // Frames of one piece compress alike: the frames read weigh about
      // their share of the payload.
      const double share = static_cast<double>(range.frames) / 8.0;
      // For "inside one frame", one frame out of 8 is expected to weigh 0.125 of compressed_size,
      // within 0.01.
      EXPECT_NEAR(static_cast<double>(read) / static_cast<double>(record.compressed_size), share, 0.01)
          << range.what;
    }
  }
}

TEST(RegionLoad, ADeltaPieceIsAppliedToTheSameElementsOfItsBase) {
  MiniStore store;
  const ReusedBytes first = weights(kCount, 2);
  store.save(uuid(1), {piece("w", first)});
  // Flips one byte in every 4096, so the second save is a small change over the first.
  const ReusedBytes second = nudged(first, 4096);
  const TensorEntry record = store.save(uuid(2), {piece("w", second)}, uuid(1))[0];
  ASSERT_EQ(record.storage, TensorStorage::DeltaXor);
  ASSERT_TRUE(record.shuffled);
  // Shuffled into four planes of 1 MiB: frames of 256 KiB, none shared with
  // the base's frames of 512 KiB.
  EXPECT_EQ(record.frame_bytes, std::optional<std::uint64_t>(256 << 10));
  // The context has no BaseView, so the base record of snapshot 1 is found through store.lookup().
  for (const Range& range : kRanges) load_and_check(store, uuid(2), record, range, second);
}

TEST(RegionLoad, ADamagedFrameFailsOnlyTheRangesThatNeedIt) {
  MiniStore store;
  const ReusedBytes bytes = weights(kCount, 3);
  const TensorEntry record = store.save(uuid(1), {piece("w", bytes)})[0];
  const MiniStore::Snapshot& s = store.snapshots.at(uuid(1));
  ReusedBytes pack = store.storage->get(s.pack).value();
  // Frame 2 starts after frames 0 and 1 at the record's offset, so this flips a bit 7 bytes into
  // frame 2.
  pack[record.offset + record.frame_sizes[0] + record.frame_sizes[1] + 7] ^= 0x10;  // in frame 2
  ASSERT_TRUE(store.storage->put(s.pack, pack));
  const LoadContext context{s.base, s.compression, s.pack, nullptr, store.lookup(), *store.storage};
  ReusedBytes out(8);
  const Result<std::uint64_t> damaged =
      load_elements_raw_into(record, s.base, s.compression, s.pack, context, 2 * kPerFrame, 2 * kPerFrame + 2, out);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), TarnwickError::Kind::IntegrityCheck);
  EXPECT_NE(damaged.error().text().find("(frame 2)"), std::string::npos) << damaged.error().text();
  // Elements 10 to 20 lie in frame 0, which is intact, so this range still loads and matches.
  load_and_check(store, uuid(1), record, kRanges[1], bytes);
}

}  // namespace
}  // namespace tarnwick
