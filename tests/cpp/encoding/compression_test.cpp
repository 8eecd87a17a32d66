/*
 * Checks the zstd layer. compress cuts its input into independent frames of at most kFrameBytes.
 * decompress, decompress_complete_frames, decompress_into and decompress_prefix read the frames
 * back in four ways: whole, as they arrive, into a buffer of the caller's length, or up to a
 * limit. The helpers walk payloads with zstd's own frame API, build frames that omit their size,
 * and forge headers that declare any size. This lets the tests check frame layout, round trips,
 * and the handling of damaged and hostile input.
 */
#include "encoding/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_data.h"

namespace tarnwick {
namespace {

using test::patterned;

const CompressionAlgo kZstd3 = CompressionAlgo::zstd(3);

struct FrameInfo {
  std::size_t compressed;
  unsigned long long content;
  // Read at offset 4, right after the 4-byte magic number.
  std::uint8_t descriptor;  // the frame header descriptor byte
};

std::vector<FrameInfo> frames_of(const ReusedBytes& payload) {
  std::vector<FrameInfo> frames;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    // Measures the frame that starts at offset. On an error the loop stops, since adding an error
    // code to offset would jump to a meaningless place.
    const std::size_t size = ZSTD_findFrameCompressedSize(payload.data() + offset, payload.size() - offset);
    EXPECT_FALSE(ZSTD_isError(size));
    if (ZSTD_isError(size)) break;
    // getFrameContentSize gives the size recorded in the header, or a marker when no size is
    // recorded.
    frames.push_back({size, ZSTD_getFrameContentSize(payload.data() + offset, size), payload[offset + 4]});
    offset += size;
  }
  return frames;
}

ReusedBytes concat(const ReusedBytes& a, const ReusedBytes& b) {
  ReusedBytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A frame that does not record its decompressed size, as a streaming
// compressor writes it.
ReusedBytes frame_without_size(const ReusedBytes& data) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // Clearing the content-size flag drops the size field from the header. out is sized with
  // compressBound, so compression cannot run out of room.
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  ReusedBytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame header declaring `content` bytes (single segment, 8-byte size
// field) followed by one empty raw block that ends the frame.
ReusedBytes frame_claiming(std::uint64_t content) {
  // The magic bytes are followed by the descriptor 0xE0. Its top two bits select an 8-byte size
  // field and bit 5 marks a single segment, with no checksum and no dictionary id.
  ReusedBytes out = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(content >> (8 * i)));
  // Read little-endian, 0x000001 is a block header with the last-block bit set, raw type and size
  // 0. The whole frame is 4 + 1 + 8 + 3 = 16 bytes.
  out.insert(out.end(), {0x01, 0x00, 0x00});
  return out;
}

TEST(Compression, FramesSplitAtFourMiB) {
  struct Case {
    std::size_t size;
    std::vector<unsigned long long> contents;
  };
  // Empty input still yields one empty frame. An exact multiple of kFrameBytes gives no trailing
  // empty frame, and one byte over starts a second frame.
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {kFrameBytes, {kFrameBytes}},
      {kFrameBytes + 1, {kFrameBytes, 1}},
      {3 * kFrameBytes - 5, {kFrameBytes, kFrameBytes, kFrameBytes - 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ReusedBytes data = patterned(c.size);
    const Result<ReusedBytes> payload = compress(data, kZstd3);
    ASSERT_TRUE(payload);
    const std::vector<FrameInfo> frames = frames_of(*payload);
    ASSERT_EQ(frames.size(), c.contents.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].content, c.contents[i]);
      // Bit 2 of the descriptor is the checksum flag and bits 0 and 1 are the dictionary id field,
      // and compress writes neither.
      EXPECT_EQ(frames[i].descriptor & 0x04, 0) << "checksum flag set";
      EXPECT_EQ(frames[i].descriptor & 0x03, 0) << "dictionary id written";
    }
  }
}

// Contexts are reused between frames: each frame must still be exactly what
// a fresh context at that level writes, whatever ran on the thread before.
TEST(Compression, FramesAreWhatAFreshContextWrites) {
  const ReusedBytes data = patterned(kFrameBytes + 5000);
  // Level 3 comes again after -7, so a context reused from another level would reveal any leftover
  // parameters.
  for (const int level : {9, 3, -7, 3}) {
    const Result<ReusedBytes> payload = compress(data, CompressionAlgo::zstd(level));
    ASSERT_TRUE(payload);
    ReusedBytes expected;
    for (std::size_t offset = 0; offset < data.size(); offset += kFrameBytes) {
      const std::size_t length = std::min(kFrameBytes, data.size() - offset);
      ReusedBytes frame(ZSTD_compressBound(length));
      // ZSTD_compress makes a fresh context on each call, which gives the reference bytes for each
      // kFrameBytes slice.
      frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data() + offset, length, level));
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(*payload, expected) << "level " << level;
  }
}

TEST(Compression, RoundTripsAroundFrameBoundaries) {
  const CompressionAlgo algos[] = {kZstd3, CompressionAlgo::zstd(1), CompressionAlgo::zstd(-5),
                                   CompressionAlgo::none()};
  const std::size_t sizes[] = {0, 1, 4095, kFrameBytes - 1, kFrameBytes, kFrameBytes + 1,
                               5 * kFrameBytes + 3};
  for (const CompressionAlgo& algo : algos) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "level " << algo.level << " size " << size);
      // Seeding with the size gives each size different bytes.
      const ReusedBytes data = patterned(size, static_cast<std::uint32_t>(size));
      const Result<ReusedBytes> payload = compress(data, algo);
      ASSERT_TRUE(payload);
      // With no compression, the payload is the data itself.
      if (!algo.is_zstd()) {
        EXPECT_EQ(*payload, data);
      }
      const Result<ReusedBytes> back = decompress(*payload, algo);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(*back, data);
    }
  }
}

// A payload arriving in pieces: each call decodes the frames complete so
// far and leaves the rest, which comes back with the next piece.
TEST(Compression, CompleteFramesDecodeAsTheyArrive) {
  const ReusedBytes data = patterned(3 * kFrameBytes + 5, 11);
  const ReusedBytes payload = compress(data, kZstd3).value();
  // Pieces of 1000 bytes split frames many times over, 1 MiB pieces split them less often, and in
  // the last case the whole payload arrives as one piece.
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20, payload.size()}) {
    SCOPED_TRACE(piece);
    ReusedBytes out(data.size());
    std::vector<std::uint8_t> held;
    std::size_t written = 0;
    for (std::size_t at = 0; at < payload.size(); at += piece) {
      const ByteSpan next = ByteSpan(payload).subspan(at, std::min(piece, payload.size() - at));
      held.insert(held.end(), next.begin(), next.end());
      // Receives every byte held so far plus the output offset, and reports the input consumed and
      // the output produced. The consumed prefix is erased, and a partial frame stays held until
      // the next piece.
      const Result<FramesDecoded> decoded = decompress_complete_frames(held, out, written);
      ASSERT_TRUE(decoded) << decoded.error().display();
      written += decoded->produced;
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(decoded->consumed));
    }
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(out, data);
  }

  // The buffer is one byte short of the content, so the error reports the content as "at least"
  // the full size against the buffer's length.
  ReusedBytes short_out(data.size() - 1);
  const Result<FramesDecoded> past = decompress_complete_frames(payload, short_out, 0);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Compression error: payload decompresses to at least " +
                                        std::to_string(data.size()) + " bytes, expected " +
                                        std::to_string(data.size() - 1));
}

TEST(Compression, EmptyInputDecompressesToNothing) {
  // A payload with no frames at all is empty content, not an error.
  const Result<ReusedBytes> back = decompress({}, kZstd3);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Compression, ConcatenatedPayloadsDecompressToConcatenatedContents) {
  const ReusedBytes a = patterned(kFrameBytes + 100, 1);
  const ReusedBytes b = patterned(777, 2);
  const Result<ReusedBytes> back = decompress(concat(*compress(a, kZstd3), *compress(b, kZstd3)), kZstd3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, concat(a, b));
}

TEST(Compression, FramesWithoutRecordedSizeDecodeByStreaming) {
  const ReusedBytes a = patterned(300000, 3);
  const ReusedBytes b = patterned(5000, 4);
  // Alone, and after a frame that records its size.
  const Result<ReusedBytes> alone = decompress(frame_without_size(a), kZstd3);
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(*alone, a);
  const Result<ReusedBytes> mixed = decompress(concat(*compress(b, kZstd3), frame_without_size(a)), kZstd3);
  ASSERT_TRUE(mixed) << mixed.error().display();
  EXPECT_EQ(*mixed, concat(b, a));
}

TEST(Compression, DamagedOrHostileInputIsACompressionError) {
  const ReusedBytes data = patterned(2 * kFrameBytes + 10);
  const ReusedBytes payload = *compress(data, kZstd3);
  // Cutting 7 bytes leaves the last frame incomplete, and the streamed frame is cut in half.
  // bad_magic flips every bit of the first byte.
  ReusedBytes cut_last(payload.begin(), payload.end() - 7);
  ReusedBytes cut_streamed = frame_without_size(patterned(100000));
  cut_streamed.resize(cut_streamed.size() / 2);
  ReusedBytes bad_magic = payload;
  bad_magic[0] ^= 0xFF;
  ReusedBytes garbage(10000);
  std::mt19937 rng(5);
  for (auto& byte : garbage) byte = static_cast<std::uint8_t>(rng());

  struct Case {
    const char* what;
    ReusedBytes input;
    std::string text;  // empty: any text
  };
  // A forged frame is 16 bytes, so a claim of 2^60 is refused from the header alone. A claim of
  // 1000 fails because the frame's only block is empty. Two claims of 2^64 - 3 each add up past
  // the largest uint64.
  const Case cases[] = {
      {"last frame cut short", cut_last, "incomplete frame"},
      {"streamed frame cut short", cut_streamed, "incomplete frame"},
      {"bad magic number", bad_magic, ""},
      {"random bytes", garbage, ""},
      {"header claiming 2^60 bytes", frame_claiming(std::uint64_t{1} << 60),
       "frame header claims 1152921504606846976 bytes, more than a frame of 16 bytes can hold"},
      {"header claiming more than the block holds", frame_claiming(1000), ""},
      {"claims that overflow when added up",
       concat(frame_claiming(~std::uint64_t{0} - 2), frame_claiming(~std::uint64_t{0} - 2)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<ReusedBytes> back = decompress(c.input, kZstd3);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), TarnwickError::Kind::Compression);
    if (!c.text.empty()) {
      EXPECT_EQ(back.error().text(), c.text);
    }
  }
}

TEST(Compression, DecompressesIntoABufferOfExactlyItsLength) {
  struct Case {
    const char* what;
    CompressionAlgo algo;
    ReusedBytes data;
    ReusedBytes payload;
  };
  const ReusedBytes frames = patterned(2 * kFrameBytes + 10);
  const ReusedBytes streamed = patterned(300000, 3);
  const Case cases[] = {
      {"several frames", kZstd3, frames, *compress(frames, kZstd3)},
      {"one empty frame", kZstd3, {}, *compress({}, kZstd3)},
      {"no frames", kZstd3, {}, {}},
      {"frame without its size", kZstd3, streamed, frame_without_size(streamed)},
      {"uncompressed", CompressionAlgo::none(), streamed, streamed},
  };
  constexpr std::size_t kGuard = 64;
  for (const Case& c : cases) {
    // Each case is tried at its exact length, one byte short and one byte long. Empty data skips
    // the short try, which would wrap length around to the largest size_t.
    for (const int change : {0, -1, 1}) {
      if (c.data.empty() && change < 0) continue;
      SCOPED_TRACE(testing::Message() << c.what << ", length change " << change);
      const std::size_t length = c.data.size() + change;
      // 64 guard bytes of 0xA5 on each side of the span must survive both success and failure,
      // which shows nothing is written outside the span.
      ReusedBytes buffer(length + 2 * kGuard, 0xA5);
      const MutableByteSpan out = MutableByteSpan(buffer).subspan(kGuard, length);
      const Result<void> done = decompress_into(c.payload, c.algo, out);
      if (change == 0) {
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin()));
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "Compression error: payload decompresses to " +
                                              std::to_string(c.data.size()) + " bytes, expected " +
                                              std::to_string(length));
      }
      EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + kGuard, 0xA5), kGuard);
      EXPECT_EQ(std::count(buffer.end() - kGuard, buffer.end(), 0xA5), kGuard);
    }
  }
  ReusedBytes small(16);
  // A 16-byte buffer facing a 2^60-byte claim is refused with the header message, not the
  // length-mismatch message.
  const Result<void> hostile = decompress_into(frame_claiming(std::uint64_t{1} << 60), kZstd3, small);
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().text(),
            "frame header claims 1152921504606846976 bytes, more than a frame of 16 bytes can hold");
}

TEST(Compression, FlippedBytesNeverCrash) {
  const ReusedBytes data = patterned(200000);
  const ReusedBytes payload = *compress(data, kZstd3);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    ReusedBytes damaged = payload;
    // XOR with a value from 1 to 255 always changes the chosen byte. A flip may still decode, so
    // only the kind of a failure is checked.
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    const Result<ReusedBytes> back = decompress(damaged, kZstd3);
    if (!back) {
      EXPECT_EQ(back.error().kind(), TarnwickError::Kind::Compression);
    }
  }
}

TEST(Compression, PrefixDecodingIsBounded) {
  const ReusedBytes tensor = patterned(1 << 20);
  const ReusedBytes payload = *compress(tensor, kZstd3);
  const ReusedBytes small = patterned(10);
  const ReusedBytes small_payload = *compress(small, kZstd3);

  struct Case {
    const char* what;
    ReusedBytes head;
    std::size_t limit;
    ReusedBytes expected;
  };
  // The first 256 KiB of compressed bytes, or all of them if there are fewer, must be enough to
  // give the first 64 KiB of content.
  const ReusedBytes head(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 262144));
  ReusedBytes across = small;
  // Across frames, the prefix is the 10-byte frame followed by 65526 bytes of the next frame,
  // 65536 in all.
  across.insert(across.end(), tensor.begin(), tensor.begin() + (65536 - small.size()));
  // decompress_prefix returns bytes, not a Result, so garbage and empty input come back as an
  // empty prefix.
  const Case cases[] = {
      {"a frame of 10 bytes", small_payload, 65536, small},
      {"1 MiB tensor", head, 65536, ReusedBytes(tensor.begin(), tensor.begin() + 65536)},
      {"on across frames", concat(small_payload, payload), 65536, across},
      {"garbage", ReusedBytes(100, 0x55), 65536, {}},
      {"nothing", {}, 65536, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decompress_prefix(c.head, c.limit), c.expected);
  }
}

TEST(Compression, PrefixDecodingKeepsWhatPrecedesTheCut) {
  const ReusedBytes tensor = patterned(1 << 20);
  const ReusedBytes payload = *compress(tensor, kZstd3);
  // A third of the payload ends inside the frame, so the result is what decoded before the cut:
  // nonempty, shorter than the tensor, and matching its start.
  const ReusedBytes head(payload.begin(), payload.begin() + payload.size() / 3);
  const ReusedBytes got = decompress_prefix(head, 1 << 20);
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), tensor.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), tensor.begin()));
}

}  // namespace
}  // namespace tarnwick
