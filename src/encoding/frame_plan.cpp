/*
 * Compresses a tensor's payload in frames, records a per-frame index for pieces of global tensors,
 * and later uses that index to read only the frames a load needs. compress_payload writes
 * frame_sizes, frame_hashes and frame_bytes. plan_frames reads them back and refuses any index
 * that does not add up. element_ranges turns an element range into the byte ranges that
 * plan_frames takes.
 */
#include "encoding/frame_plan.h"

#include <algorithm>
#include <bit>

#include "encoding/hash.h"
#include "encoding/shuffle.h"

namespace tarnwick {

std::size_t piece_frame_bytes(std::uint64_t raw_size, std::uint64_t lanes) {
  // Lanes beyond kFrameBytes * kPieceFrames take kFrameBytes whatever their size.
  const std::uint64_t lane =
      std::min<std::uint64_t>(raw_size / std::max<std::uint64_t>(lanes, 1), std::uint64_t{kFrameBytes} * kPieceFrames);
  // The ceiling division and the power-of-two rounding cut each lane into at most kPieceFrames
  // frames. For example, a 3 MiB lane gives 384 KiB, rounded up to 512 KiB and then clamped.
  const std::uint64_t wanted = std::bit_ceil(std::max<std::uint64_t>((lane + kPieceFrames - 1) / kPieceFrames, 1));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, kMinPieceFrameBytes, kFrameBytes));
}

Result<ReusedBytes> compress_payload(ByteSpan bytes, CompressionAlgo algo, TensorEntry& record) {
  record.frame_sizes.clear();
  record.frame_hashes.clear();
  record.frame_bytes.reset();
  const std::size_t n = element_size(record.dtype);
  const std::size_t frame =
      record.global_shape ? piece_frame_bytes(bytes.size(), record.shuffled && n >= 2 ? n : 1) : kFrameBytes;
  TRY(ReusedBytes payload, compress(bytes, algo, frame));
  record.compressed_size = payload.size();
  record.hash_compressed = hash_hex(payload);
  if (!record.global_shape) return payload;
  std::optional<std::vector<std::uint64_t>> lengths = frame_lengths(payload, algo, frame);
  // A payload with no lengths, or with only one frame, keeps no index, so it is read and checked
  // whole.
  if (!lengths || lengths->size() < 2) return payload;
  std::uint64_t at = 0;
  for (const std::uint64_t length : *lengths) {
    record.frame_hashes.push_back(hash_hex(ByteSpan(payload).subspan(at, length)));
    at += length;
  }
  record.frame_sizes = std::move(*lengths);
  // Only a size other than the default is stored; frame_bytes_of falls back to kFrameBytes.
  if (frame != kFrameBytes) record.frame_bytes = frame;
  return payload;
}

std::vector<ByteRange> element_ranges(const TensorEntry& record, std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t n = element_size(record.dtype);
  if (!record.shuffled || n < 2 || record.raw_size < n) return {{begin * n, end * n}};
  const std::uint64_t count = record.raw_size / n;
  std::vector<ByteRange> planes;
  // Plane k starts at k*count. For example, with n=2, count=100 and elements [10,20), the ranges
  // are [10,20) and [110,120).
  for (std::uint64_t k = 0; k < n; ++k) planes.push_back({k * count + begin, k * count + end});
  return planes;
}

std::optional<std::vector<FrameRun>> plan_frames(const TensorEntry& record, const std::vector<ByteRange>& ranges) {
  const std::vector<std::uint64_t>& sizes = record.frame_sizes;
  const std::uint64_t frame = frame_bytes_of(record);
  if (frame == 0 || frame > kFrameBytes) return std::nullopt;
  // Ceiling division, so a shorter last frame still counts; an empty payload counts as one frame.
  const std::uint64_t frames = record.raw_size == 0 ? 1 : (record.raw_size - 1) / frame + 1;
  if (sizes.size() < 2 || sizes.size() != frames || record.frame_hashes.size() != sizes.size()) return std::nullopt;
  std::uint64_t stored = 0;
  for (const std::uint64_t size : sizes) stored += size;
  if (stored != record.compressed_size) return std::nullopt;

  std::vector<char> wanted(sizes.size(), 0);
  for (const ByteRange& range : ranges) {
    if (range.end <= range.begin) continue;
    if (range.end > record.raw_size) return std::nullopt;
    // Ranges that run past raw_size were rejected above, so every f marked here is a valid frame.
    for (std::uint64_t f = range.begin / frame; f <= (range.end - 1) / frame; ++f) wanted[f] = 1;
  }
  std::vector<FrameRun> runs;
  std::uint64_t at = 0;
  // The stored offset advances over skipped frames too, so each run's stored_offset stays correct.
  for (std::size_t f = 0; f < sizes.size(); at += sizes[f], ++f) {
    if (!wanted[f]) continue;
    const std::uint64_t raw_begin = f * frame;
    const std::uint64_t raw_length = std::min<std::uint64_t>(frame, record.raw_size - raw_begin);
    // A frame joins the previous run only if it directly follows it and the run stays within
    // kMostRunBytes; otherwise it starts a new run.
    if (!runs.empty() && runs.back().end_frame == f && runs.back().stored_length + sizes[f] <= kMostRunBytes) {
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
