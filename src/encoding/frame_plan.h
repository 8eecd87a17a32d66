#pragma once
// Which frames of a stored payload hold a range of a tensor's elements, so
// that a load of a region reads and decompresses only those.
//
// A payload is one zstd frame (or, uncompressed, one slice) per frame_bytes
// of the bytes before compression: kFrameBytes, or for a piece of a global
// tensor whatever piece_frame_bytes chose, recorded in its frame_bytes. A
// record that lists its frames' stored lengths and hashes (frame_sizes,
// frame_hashes) can be read frame by frame and checked frame by frame; any
// other record is read and checked whole. Elements [begin, end) of a plain
// payload are one byte range; of a shuffled one (a delta of elements of n
// bytes) they are n ranges, one in each byte plane.
//
// Why pieces are cut finer: a rank that loads at another world size than
// the one that saved asks for regions that start and end inside pieces, and
// reads every frame its region touches whole. Each such boundary costs up
// to a frame beyond the region, so a piece cut in kPieceFrames frames per
// lane (the payload, or each byte plane of a shuffled one, whose range a
// region reads apart) costs at most an eighth of a lane per boundary.
// Frames stay at least kMinPieceFrameBytes, where zstd compresses as well
// and as fast as at kFrameBytes and each frame's entry in the catalogue
// (its length and hash, about 45 bytes) stays negligible.

#include <cstdint>
#include <optional>
#include <vector>

#include "encoding/compression.h"
#include "format/bytes.h"
#include "format/error.h"
#include "format/manifest.h"
#include "runtime/reused_buffers.h"

namespace tarnwick {

// A range of the bytes before compression: [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Consecutive frames read with one ranged read.
struct FrameRun {
  std::size_t first_frame = 0;
  std::size_t end_frame = 0;         // one past the last
  std::uint64_t stored_offset = 0;   // from the payload's start
  std::uint64_t stored_length = 0;
  std::uint64_t raw_offset = 0;      // of the first frame's bytes before compression
  std::uint64_t raw_length = 0;
};

inline constexpr std::uint64_t kPieceFrames = 8;
inline constexpr std::size_t kMinPieceFrameBytes = std::size_t{256} << 10;

// The frame size of a piece's payload of raw_size bytes before compression,
// stored in `lanes` byte planes (1 unless shuffled): the power of two that
// cuts each lane into at most kPieceFrames frames, between
// kMinPieceFrameBytes and kFrameBytes.
std::size_t piece_frame_bytes(std::uint64_t raw_size, std::uint64_t lanes);

// The record's payload: bytes (its stored bytes, shuffled when the record
// is) compressed in frames of kFrameBytes, or for a piece (a record with a
// global_shape) of piece_frame_bytes. Sets compressed_size and
// hash_compressed, and for a piece of several frames its frame index
// (frame_sizes, frame_hashes, and frame_bytes unless kFrameBytes); any
// index the record held before is dropped. Errors as compress.
Result<ReusedBytes> compress_payload(ByteSpan bytes, CompressionAlgo algo, TensorEntry& record);

// The bytes before compression per frame of the record's payload.
inline std::uint64_t frame_bytes_of(const TensorEntry& record) { return record.frame_bytes.value_or(kFrameBytes); }

// The bytes before compression that hold elements [begin, end) of record
// (elements of the stored dtype): one range, or one per byte plane when the
// payload is shuffled.
std::vector<ByteRange> element_ranges(const TensorEntry& record, std::uint64_t begin, std::uint64_t end);

// Neighbouring frames join into runs of at most this many stored bytes
// (or one frame), so that a load holds little more than a run at a time.
inline constexpr std::uint64_t kMostRunBytes = std::uint64_t{16} << 20;

// The runs of frames that hold every range, in payload order, neighbouring
// frames joined up to kMostRunBytes; none when the record has no usable
// frame index (none recorded, or one that does not add up to its sizes):
// read it whole then.
std::optional<std::vector<FrameRun>> plan_frames(const TensorEntry& record, const std::vector<ByteRange>& ranges);

}  // namespace tarnwick
