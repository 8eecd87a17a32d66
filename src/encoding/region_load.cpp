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

// A run of frames as read: its stored bytes, each frame checked against
// its hash.
struct ReadRun {
  FrameRun run;
  RangeRead stored;
};

// One run read (or taken as read ahead), each frame checked before
// anything decodes it.
Result<ReadRun> read_run(const TensorEntry& entry, const std::string& pack_file, const LoadContext& context,
                         const FrameRun& run, std::optional<Result<RangeRead>> ahead) {
  TRY(RangeRead stored, ahead ? std::move(*ahead)
                              : context.storage.read_range(pack_file, entry.offset + run.stored_offset,
                                                           run.stored_length));
  if (stored.size != run.stored_length) {
    return Err(TarnwickError::storage(pack_file + " is truncated: the payload of tensor '" + entry.name +
                                      "' runs past its end"));
  }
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
  return ReadRun{run, std::move(stored)};
}

// The bytes of [range.begin, range.end) before compression that the run
// holds, written to their place in out (which stands for the range). The
// frames that lie wholly inside the range decode straight into out
// (neighbours in one call, which decodes them in parallel); a frame the
// range covers only in part decodes aside and is cut.
Result<void> decode_range(const TensorEntry& entry, CompressionAlgo compression, const ReadRun& read,
                          ByteRange range, std::uint8_t* out) {
  const FrameRun& run = read.run;
  if (run.raw_offset + run.raw_length <= range.begin || run.raw_offset >= range.end) return {};
  const std::uint64_t frame = frame_bytes_of(entry);
  const auto raw_end_of = [&](std::size_t f) { return std::min<std::uint64_t>((f + 1) * frame, entry.raw_size); };
  const auto inside = [&](std::size_t f) { return f * frame >= range.begin && raw_end_of(f) <= range.end; };
  const ByteSpan stored = read.stored.view();
  std::uint64_t at = 0;  // in stored
  for (std::size_t f = run.first_frame; f < run.end_frame;) {
    const std::uint64_t begin = f * frame;
    if (raw_end_of(f) <= range.begin || begin >= range.end) {
      at += entry.frame_sizes[f++];
      continue;
    }
    if (inside(f)) {
      std::size_t g = f;
      std::uint64_t length = 0;
      while (g < run.end_frame && inside(g)) length += entry.frame_sizes[g++];
      TRY_VOID(decompress_into(stored.subspan(at, length), compression,
                               MutableByteSpan(out + (begin - range.begin), raw_end_of(g - 1) - begin)));
      at += length;
      f = g;
      continue;
    }
    TRY(ReusedBytes raw, allocate_output(raw_end_of(f) - begin));
    TRY_VOID(decompress_into(stored.subspan(at, entry.frame_sizes[f]), compression, raw));
    const std::uint64_t from = std::max(range.begin, begin), to = std::min(range.end, raw_end_of(f));
    std::memcpy(out + (from - range.begin), raw.data() + (from - begin), to - from);
    at += entry.frame_sizes[f++];
  }
  return {};
}

// Elements [begin, end) of the payload (as compressed: plain or shuffled),
// in element order, from its frames; none when it has no frame index.
Result<std::optional<std::uint64_t>> payload_elements(const TensorEntry& entry, CompressionAlgo compression,
                                                      const std::optional<std::string>& pack_file,
                                                      const LoadContext& context, std::uint64_t width,
                                                      std::uint64_t begin, std::uint64_t end, MutableByteSpan out,
                                                      TakenPayloads& ahead) {
  const std::vector<ByteRange> ranges = element_ranges(entry, begin, end);
  if (entry.shuffled && (element_size(entry.dtype) != width || entry.raw_size % width != 0)) return std::nullopt;
  const std::optional<std::vector<FrameRun>> runs = plan_frames(entry, ranges);
  if (!runs) return std::nullopt;
  if (!pack_file) return Err(TarnwickError::checkpoint_not_found("No pack for tensor '" + entry.name + "'"));
  // Shuffled: byte k of element e lies in plane k. The planes' parts are
  // gathered side by side, a shuffled buffer of just these elements.
  const std::uint64_t count = end - begin;
  ReusedBytes planes;
  if (ranges.size() > 1) {
    TRY(planes, allocate_output(count * width));
  }
  // Run by run, so that a load holds one run (and what is read ahead).
  std::uint64_t read = 0;
  for (std::size_t i = 0; i < runs->size(); ++i) {
    TRY(const ReadRun run, read_run(entry, *pack_file, context, (*runs)[i],
                                    i < ahead.size() ? std::move(ahead[i]) : std::nullopt));
    read += run.stored.size;
    if (ranges.size() == 1) {
      TRY_VOID(decode_range(entry, compression, run, ranges[0], out.data()));
      continue;
    }
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      TRY_VOID(decode_range(entry, compression, run, ranges[k], planes.data() + k * count));
    }
  }
  if (ranges.size() > 1) unshuffle_range(planes.data(), count, width, 0, count, out.data());
  return read;
}

}  // namespace

std::vector<PayloadToRead> element_reads(const TensorEntry& entry, const std::optional<std::string>* pack_file,
                                         std::uint64_t begin, std::uint64_t end) {
  if (entry.storage != TensorStorage::Full || !stored_element_bytes(entry)) return {};
  const std::optional<std::vector<FrameRun>> runs = plan_frames(entry, element_ranges(entry, begin, end));
  if (!runs) return {};
  std::vector<PayloadToRead> reads;
  std::uint64_t total = 0;
  for (const FrameRun& run : *runs) {
    reads.push_back({&entry, pack_file, run.stored_offset, run.stored_length});
    total += run.stored_length;
  }
  // A reader holds a group whole: a larger one is read run by run instead.
  if (total > PayloadReader::kReadAheadBytes) return {};
  return reads;
}

std::optional<std::uint64_t> stored_element_bytes(const TensorEntry& record) {
  const std::uint64_t count = element_count(record);
  if (count == 0 || record.raw_size % count != 0) return std::nullopt;
  return record.raw_size / count;
}

Result<std::uint64_t> load_elements_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                                             CompressionAlgo compression,
                                             const std::optional<std::string>& pack_file,
                                             const LoadContext& context, std::uint64_t begin, std::uint64_t end,
                                             MutableByteSpan out, TakenPayloads ahead) {
  const std::optional<std::uint64_t> width = stored_element_bytes(entry);
  const bool whole = begin == 0 && width && end * *width == entry.raw_size;
  if (width && entry.storage == TensorStorage::Full) {
    TRY(const std::optional<std::uint64_t> read,
        payload_elements(entry, compression, pack_file, context, *width, begin, end, out, ahead));
    if (read) return *read;
  }
  if (whole && out.size() == entry.raw_size) {
    TRY_VOID(load_tensor_raw_into(entry, base_id, compression, pack_file, context, out));
    return entry.compressed_size;
  }
  if (width && !whole) {
    if (entry.storage == TensorStorage::Skipped && base_id) {
      TRY(const ResolvedBase base, resolve_base_entry(*base_id, entry.name, context));
      if (base.entry.raw_size == entry.raw_size) {
        return load_elements_raw_into(base.entry, std::nullopt, base.compression, base.pack_file, context, begin,
                                      end, out);
      }
    } else if (entry.storage == TensorStorage::DeltaXor && base_id) {
      TRY(ReusedBytes delta, allocate_output(out.size()));
      TakenPayloads none;
      TRY(const std::optional<std::uint64_t> read,
          payload_elements(entry, compression, pack_file, context, *width, begin, end, delta, none));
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
