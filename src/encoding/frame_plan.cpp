#include "encoding/frame_plan.h"

#include <algorithm>

#include "encoding/compression.h"
#include "encoding/shuffle.h"

namespace tarnwick {

std::vector<ByteRange> element_ranges(const TensorEntry& record, std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t n = element_size(record.dtype);
  if (!record.shuffled || n < 2 || record.raw_size < n) return {{begin * n, end * n}};
  const std::uint64_t count = record.raw_size / n;
  std::vector<ByteRange> planes;
  for (std::uint64_t k = 0; k < n; ++k) planes.push_back({k * count + begin, k * count + end});
  return planes;
}

std::optional<std::vector<FrameRun>> plan_frames(const TensorEntry& record, const std::vector<ByteRange>& ranges) {
  const std::vector<std::uint64_t>& sizes = record.frame_sizes;
  const std::uint64_t frames = record.raw_size == 0 ? 1 : (record.raw_size - 1) / kFrameBytes + 1;
  if (sizes.size() < 2 || sizes.size() != frames || record.frame_hashes.size() != sizes.size()) return std::nullopt;
  std::uint64_t stored = 0;
  for (const std::uint64_t size : sizes) stored += size;
  if (stored != record.compressed_size) return std::nullopt;

  std::vector<char> wanted(sizes.size(), 0);
  for (const ByteRange& range : ranges) {
    if (range.end <= range.begin) continue;
    if (range.end > record.raw_size) return std::nullopt;
    for (std::uint64_t f = range.begin / kFrameBytes; f <= (range.end - 1) / kFrameBytes; ++f) wanted[f] = 1;
  }
  std::vector<FrameRun> runs;
  std::uint64_t at = 0;
  for (std::size_t f = 0; f < sizes.size(); at += sizes[f], ++f) {
    if (!wanted[f]) continue;
    const std::uint64_t raw_begin = f * std::uint64_t{kFrameBytes};
    const std::uint64_t raw_length = std::min<std::uint64_t>(kFrameBytes, record.raw_size - raw_begin);
    if (!runs.empty() && runs.back().end_frame == f) {
      runs.back().end_frame = f + 1;
      runs.back().stored_length += sizes[f];
      runs.back().raw_length += raw_length;
    } else {
      runs.push_back({f, f + 1, at, sizes[f], raw_begin, raw_length});
    }
  }
  return runs;
}

}  // namespace tarnwick
