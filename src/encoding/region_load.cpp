#include "encoding/region_load.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "encoding/buffer.h"
#include "encoding/compression.h"
#include "encoding/delta.h"
#include "encoding/frame_plan.h"
#include "encoding/hash.h"
#include "encoding/shuffle.h"

namespace tarnwick {
namespace {

std::uint64_t element_count(const TensorEntry& record) {
  std::uint64_t count = 1;
  for (const std::uint64_t d : record.shape) {
    if (__builtin_mul_overflow(count, d, &count)) return 0;
  }
  return count;
}

// The frames of each run decompressed, each frame checked against its hash
// before it is decoded. Returns the bytes read.
struct DecodedRun {
  FrameRun run;
  ReusedBytes bytes;  // run.raw_length bytes before compression
};

Result<std::uint64_t> read_runs(const TensorEntry& entry, CompressionAlgo compression,
                                const std::optional<std::string>& pack_file, const LoadContext& context,
                                const std::vector<FrameRun>& runs, std::vector<DecodedRun>& out) {
  if (!pack_file) return Err(TarnwickError::checkpoint_not_found("No pack for tensor '" + entry.name + "'"));
  std::uint64_t read = 0;
  for (const FrameRun& run : runs) {
    TRY(const RangeRead stored,
        context.storage.read_range(*pack_file, entry.offset + run.stored_offset, run.stored_length));
    if (stored.size != run.stored_length) {
      return Err(TarnwickError::storage(*pack_file + " is truncated: the payload of tensor '" + entry.name +
                                        "' runs past its end"));
    }
    read += stored.size;
    const ByteSpan bytes = stored.view();
    std::uint64_t at = 0;
    for (std::size_t f = run.first_frame; f < run.end_frame; ++f) {
      const std::uint64_t size = entry.frame_sizes[f];
      std::string got = hash_hex(bytes.subspan(at, size));
      if (got != entry.frame_hashes[f]) {
        return Err(TarnwickError::integrity_check(entry.frame_hashes[f] + " (frame " + std::to_string(f) + ")",
                                                  std::move(got)));
      }
      at += size;
    }
    TRY(ReusedBytes raw, allocate_output(run.raw_length));
    TRY_VOID(decompress_into(bytes, compression, raw));
    out.push_back({run, std::move(raw)});
  }
  return read;
}

// The byte at position p (before compression) among decoded runs.
const std::uint8_t* byte_at(const std::vector<DecodedRun>& runs, std::uint64_t p) {
  for (const DecodedRun& decoded : runs) {
    if (p >= decoded.run.raw_offset && p < decoded.run.raw_offset + decoded.run.raw_length) {
      return decoded.bytes.data() + (p - decoded.run.raw_offset);
    }
  }
  return nullptr;
}

// Copies [range.begin, range.end) out of the decoded runs into out.
void copy_range(const std::vector<DecodedRun>& runs, ByteRange range, std::uint8_t* out) {
  for (const DecodedRun& decoded : runs) {
    const std::uint64_t begin = std::max(range.begin, decoded.run.raw_offset);
    const std::uint64_t end = std::min(range.end, decoded.run.raw_offset + decoded.run.raw_length);
    if (begin >= end) continue;
    std::memcpy(out + (begin - range.begin), decoded.bytes.data() + (begin - decoded.run.raw_offset), end - begin);
  }
}

// Elements [begin, end) of the payload (as compressed: plain or shuffled),
// in element order, from its frames; none when it has no frame index.
Result<std::optional<std::uint64_t>> payload_elements(const TensorEntry& entry, CompressionAlgo compression,
                                                      const std::optional<std::string>& pack_file,
                                                      const LoadContext& context, std::uint64_t width,
                                                      std::uint64_t begin, std::uint64_t end, MutableByteSpan out) {
  const std::vector<ByteRange> ranges = element_ranges(entry, begin, end);
  if (entry.shuffled && (element_size(entry.dtype) != width || entry.raw_size % width != 0)) return std::nullopt;
  const std::optional<std::vector<FrameRun>> runs = plan_frames(entry, ranges);
  if (!runs) return std::nullopt;
  std::vector<DecodedRun> decoded;
  TRY(const std::uint64_t read, read_runs(entry, compression, pack_file, context, *runs, decoded));
  if (ranges.size() == 1) {
    copy_range(decoded, ranges[0], out.data());
    return read;
  }
  // Shuffled: byte k of element e lies in plane k.
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    for (std::uint64_t e = 0; e < end - begin; ++e) out[e * width + k] = *byte_at(decoded, ranges[k].begin + e);
  }
  return read;
}

}  // namespace

std::optional<std::uint64_t> stored_element_bytes(const TensorEntry& record) {
  const std::uint64_t count = element_count(record);
  if (count == 0 || record.raw_size % count != 0) return std::nullopt;
  return record.raw_size / count;
}

Result<std::uint64_t> load_elements_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                                             CompressionAlgo compression,
                                             const std::optional<std::string>& pack_file,
                                             const LoadContext& context, std::uint64_t begin, std::uint64_t end,
                                             MutableByteSpan out) {
  const std::optional<std::uint64_t> width = stored_element_bytes(entry);
  const bool whole = begin == 0 && width && end * *width == entry.raw_size;
  if (width && !whole) {
    if (entry.storage == TensorStorage::Full) {
      TRY(const std::optional<std::uint64_t> read,
          payload_elements(entry, compression, pack_file, context, *width, begin, end, out));
      if (read) return *read;
    } else if (entry.storage == TensorStorage::Skipped && base_id) {
      TRY(const ResolvedBase base, resolve_base_entry(*base_id, entry.name, context));
      if (base.entry.raw_size == entry.raw_size) {
        return load_elements_raw_into(base.entry, std::nullopt, base.compression, base.pack_file, context, begin,
                                      end, out);
      }
    } else if (entry.storage == TensorStorage::DeltaXor && base_id) {
      TRY(ReusedBytes delta, allocate_output(out.size()));
      TRY(const std::optional<std::uint64_t> read,
          payload_elements(entry, compression, pack_file, context, *width, begin, end, delta));
      if (read) {
        TRY(const ResolvedBase base, resolve_base_entry(*base_id, entry.name, context));
        if (base.entry.raw_size != entry.raw_size) return Err(lengths_differ(base.entry.raw_size, entry.raw_size));
        TRY(const std::uint64_t base_read, load_elements_raw_into(base.entry, std::nullopt, base.compression,
                                                                  base.pack_file, context, begin, end, out));
        TRY_VOID(apply_delta_in_place(out, delta));
        return *read + base_read;
      }
    }
  }
  // Read whole, checked as every load checks it, then cut.
  TRY(ReusedBytes raw, allocate_output(entry.raw_size));
  TRY_VOID(load_tensor_raw_into(entry, base_id, compression, pack_file, context, raw));
  const std::uint64_t w = width.value_or(1);
  if ((end - begin) * w != out.size() || end * w > raw.size()) {
    return Err(TarnwickError::invalid_config("elements " + std::to_string(begin) + " to " + std::to_string(end) +
                                             " of tensor '" + entry.name + "' do not fit its stored bytes"));
  }
  std::memcpy(out.data(), raw.data() + begin * w, out.size());
  return entry.compressed_size;
}

}  // namespace tarnwick
