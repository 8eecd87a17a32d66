#pragma once
// Which frames of a stored payload hold a range of a tensor's elements, so
// that a load of a region reads and decompresses only those.
//
// A payload is one zstd frame (or, uncompressed, one slice) per kFrameBytes
// of the bytes before compression. A record that lists its frames' stored
// lengths and hashes (frame_sizes, frame_hashes) can be read frame by frame
// and checked frame by frame; any other record is read and checked whole.
// Elements [begin, end) of a plain payload are one byte range; of a shuffled
// one (a delta of elements of n bytes) they are n ranges, one in each byte
// plane.

#include <cstdint>
#include <optional>
#include <vector>

#include "format/manifest.h"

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

// The bytes before compression that hold elements [begin, end) of record
// (elements of the stored dtype): one range, or one per byte plane when the
// payload is shuffled.
std::vector<ByteRange> element_ranges(const TensorEntry& record, std::uint64_t begin, std::uint64_t end);

// The runs of frames that hold every range, in payload order, neighbouring
// frames joined; none when the record has no usable frame index (none
// recorded, or one that does not add up to its sizes): read it whole then.
std::optional<std::vector<FrameRun>> plan_frames(const TensorEntry& record, const std::vector<ByteRange>& ranges);

}  // namespace tarnwick
