#pragma once
// Payload compression: a sequence of independent zstd frames, one per 4 MiB
// of input, each recording its decompressed size, with no checksum and no
// dictionary id. Frames carry no index; readers find them by walking the
// frame headers. All functions may be called from many pool tasks at once;
// each call uses its own zstd contexts and runs its frames on the pool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "format/bytes.h"
#include "format/error.h"
#include "format/settings.h"
#include "runtime/reused_buffers.h"

namespace tarnwick {

// The levels zstd accepts, from its fastest (negative) to its strongest:
// what compression_level may be, 0 aside (stored uncompressed).
struct LevelRange {
  int min;
  int max;
};
LevelRange zstd_level_range();

// Input bytes per zstd frame.
inline constexpr std::size_t kFrameBytes = std::size_t{1} << 22;

// None: a copy. Zstd: one frame per frame_bytes of input (an empty input is
// one empty frame), compressed in parallel, concatenated in input order.
// Every payload is cut at kFrameBytes except pieces of global tensors, which
// may be cut finer (see frame_plan.h); decompress reads any cut alike.
// A zstd failure is a Compression error with zstd's error name.
Result<ReusedBytes> compress(ByteSpan data, CompressionAlgo algo, std::size_t frame_bytes = kFrameBytes);

// The inverse of compress for any concatenation of zstd frames. Frames whose
// sizes are recorded decode in parallel straight into one output; a stream
// with a frame lacking its size decodes on one thread with the streaming
// decoder. Empty data gives empty output. Corrupt or hostile input (a
// truncated frame, a header claiming more than the frame can hold or than
// memory allows) is a Compression error, never a crash.
Result<ReusedBytes> decompress(ByteSpan data, CompressionAlgo algo);

// decompress written into out, which must be exactly as long as the
// decompressed data: the frame headers are checked against out before any
// frame is decoded, and no frame writes past its share of it. Another
// length is a Compression error, "payload decompresses to {n} bytes,
// expected {out.size()}"; other failures as for decompress.
Result<void> decompress_into(ByteSpan data, CompressionAlgo algo, MutableByteSpan out);

// What decompress_complete_frames took and wrote.
struct FramesDecoded {
  std::size_t consumed;  // input bytes: the complete frames at its start
  std::size_t produced;  // output bytes, from out[at]
};

// The complete zstd frames at the start of data decoded in parallel into
// out from offset at: for a payload that arrives in pieces, each call given
// what is left of the last piece followed by the next one. Bytes after the
// last complete frame are not consumed (an incomplete frame, or bytes that
// are no frame, which the caller must tell apart by how long they stay).
// A frame that does not record its size, or that would pass the end of
// out, is a Compression error ("payload decompresses to at least {n}
// bytes, expected {out.size()}"); nothing is written past out.
Result<FramesDecoded> decompress_complete_frames(ByteSpan data, MutableByteSpan out, std::size_t at);

// The stored length of each frame of a payload compress wrote with
// frame_bytes (for None, the frame_bytes pieces it is cut into); none when
// the frames cannot be delimited or one holds more than frame_bytes.
std::optional<std::vector<std::uint64_t>> frame_lengths(ByteSpan payload, CompressionAlgo algo,
                                                        std::size_t frame_bytes = kFrameBytes);

// The first at most `limit` decoded bytes of a zstd stream of which only the
// leading part `head` is at hand. Decoding stops at the limit, when the
// input runs out (also inside a frame) or at the first error, keeping what
// was decoded; empty when nothing could be decoded.
ReusedBytes decompress_prefix(ByteSpan head, std::size_t limit);

}  // namespace tarnwick
