#include "encoding/load_pipeline.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoding/buffer.h"
#include "encoding/cast.h"
#include "encoding/compression.h"
#include "encoding/delta.h"
#include "encoding/hash.h"
#include "encoding/payload_lookup.h"
#include "encoding/payload_reader.h"
#include "encoding/shuffle.h"
#include "format/dtype.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

Result<void> check_hash(ByteSpan bytes, const std::string& expected) {
  std::string got = hash_hex(bytes);
  if (got != expected) return Err(TarnwickError::integrity_check(expected, std::move(got)));
  return {};
}

}  // namespace

std::string record_place(const Uuid& id, std::uint32_t rank, const TensorEntry& record,
                         const std::optional<std::string>& pack_file) {
  std::string place = "snapshot " + id.to_string() + ", rank " + std::to_string(rank) + ", tensor '" +
                      record.name + "'";
  if (pack_file) return place + ", pack " + *pack_file;
  if (record.filename) return place + ", file " + *record.filename;
  return place;
}

Result<ResolvedBase> resolve_base_entry(const Uuid& base_id, const std::string& name,
                                        const LoadContext& context) {
  std::string current = name;
  for (int lookups = 1;; ++lookups) {
    ResolvedBase found;
    if (context.base_view != nullptr && context.base_view->snapshot_id == base_id) {
      const BaseView& view = *context.base_view;
      auto it = view.entries.find(current);
      if (it == view.entries.end()) {
        return Err(TarnwickError::checkpoint_not_found(
            "Tensor '" + current + "' not in base snapshot " + base_id.to_string()));
      }
      found = {it->second, view.compression, view.pack_file};
    } else {
      TRY(BaseRecord record, context.lookup(base_id, current));
      found = {std::move(record.entry), record.compression, std::move(record.pack_file)};
    }
    if (found.entry.storage != TensorStorage::Alias) return found;
    if (!found.entry.alias_of) {
      return Err(TarnwickError::checkpoint_not_found("Alias '" + current +
                                                     "' in the base has no target"));
    }
    if (lookups == kMaxBaseLookups) {
      return Err(TarnwickError::delta("Alias chain starting at '" + name + "' in base snapshot " +
                                      base_id.to_string() + " does not end"));
    }
    current = *found.entry.alias_of;
  }
}

namespace {

// Full payloads this large are read and decoded a piece at a time, so that
// a load holds a few pieces of each, never a whole payload: a load into
// tensors the caller already has then needs little memory of its own.
constexpr std::uint64_t kStreamFromBytes = std::uint64_t{32} << 20;
constexpr std::uint64_t kStreamPieceBytes = std::uint64_t{16} << 20;
// A zstd frame of kFrameBytes of input takes a little more than that at
// worst: bytes left over longer than this are no frame.
constexpr std::size_t kMostFrameBytes = std::size_t{8} << 20;

bool streams(const TensorEntry& entry, const std::optional<std::string>& pack_file, CompressionAlgo compression) {
  return entry.storage == TensorStorage::Full && compression.is_zstd() && pack_file &&
         entry.compressed_size >= kStreamFromBytes;
}

// A Full record decoded into out as its payload is read, a piece at a
// time, and checked against hash_compressed at the end. A decoding failure
// still reads the rest, so that a payload that is not what was stored is
// reported as such, as when it is read whole. None when the payload does
// not lie in the pack (the caller reads it whole then).
std::optional<Result<void>> decode_streaming(const TensorEntry& entry, const std::string& pack_file,
                                             StorageBackend& storage, MutableByteSpan out) {
  Result<ReusedBytes> allocated = allocate_output(kStreamPieceBytes + kMostFrameBytes);
  if (!allocated) return Result<void>(Err(std::move(allocated).error()));
  ReusedBytes window = std::move(*allocated);
  StreamingHash hash;
  std::optional<TarnwickError> failure;
  std::size_t carried = 0;
  std::size_t written = 0;
  for (std::uint64_t done = 0; done < entry.compressed_size;) {
    const std::uint64_t length = std::min(kStreamPieceBytes, entry.compressed_size - done);
    Result<RangeRead> read = storage.read_range(pack_file, entry.offset + done, length);
    if (!read) return Result<void>(Err(std::move(read).error()));
    if (read->size != length) return std::nullopt;
    hash.update(read->view());
    done += length;
    if (failure) continue;
    std::memcpy(window.data() + carried, read->view().data(), length);
    const std::size_t held = carried + length;
    Result<FramesDecoded> decoded = decompress_complete_frames(ByteSpan(window.data(), held), out, written);
    if (!decoded) {
      failure = std::move(decoded).error();
      continue;
    }
    written += decoded->produced;
    carried = held - decoded->consumed;
    std::memmove(window.data(), window.data() + decoded->consumed, carried);
    if (carried > kMostFrameBytes || (done == entry.compressed_size && carried != 0)) {
      failure = TarnwickError::compression("the payload holds " + std::to_string(carried) +
                                           " bytes that are no complete zstd frame");
    }
  }
  if (entry.hash_compressed) {
    if (std::string got = hash.hex(); got != *entry.hash_compressed) {
      return Result<void>(Err(TarnwickError::integrity_check(*entry.hash_compressed, std::move(got))));
    }
  }
  if (failure) return Result<void>(Err(std::move(*failure)));
  if (written != out.size()) {
    return Result<void>(Err(TarnwickError::compression("payload decompresses to " + std::to_string(written) +
                                                       " bytes, expected " + std::to_string(out.size()))));
  }
  return Result<void>();
}

// Payloads read ahead for one record: its own and its base record's (none
// where the worker reads it).
struct ReadAhead {
  std::optional<Result<RangeRead>> own;
  std::optional<Result<RangeRead>> base;
};

// The record's payload: the one read ahead when there is one, else read now.
Result<RangeRead> payload_of(const TensorEntry& entry, const std::optional<std::string>& pack_file,
                             StorageBackend& storage, std::optional<Result<RangeRead>>& read_ahead) {
  if (read_ahead) return std::move(*read_ahead);
  return read_payload(entry, pack_file, storage);
}

Result<void> decode_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                             CompressionAlgo compression, const std::optional<std::string>& pack_file,
                             const LoadContext& context, MutableByteSpan out, ReadAhead read_ahead);

// The bytes of a Skipped or DeltaXor record's counterpart in base snapshot
// base_id, written into out.
Result<void> load_base_into(const Uuid& base_id, const ResolvedBase& base, const LoadContext& context,
                            MutableByteSpan out, std::optional<Result<RangeRead>> read_ahead);

// load_tensor_raw_into, with the record's own payload possibly read ahead.
// owner is the snapshot the record belongs to, when known: an integrity
// failure names it, the rank, the record and its pack.
Result<void> load_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                           CompressionAlgo compression, const std::optional<std::string>& pack_file,
                           const LoadContext& context, MutableByteSpan out,
                           ReadAhead read_ahead, const std::optional<Uuid>& owner) {
  Result<void> loaded =
      decode_raw_into(entry, base_id, compression, pack_file, context, out, std::move(read_ahead));
  if (!loaded && owner && loaded.error().kind() == TarnwickError::Kind::IntegrityCheck) {
    return Err(std::move(loaded).error().at(record_place(*owner, context.rank, entry, pack_file)));
  }
  return loaded;
}

Result<void> decode_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                             CompressionAlgo compression, const std::optional<std::string>& pack_file,
                             const LoadContext& context, MutableByteSpan out, ReadAhead read_ahead) {
  switch (entry.storage) {
    case TensorStorage::Full: {
      if (!read_ahead.own && streams(entry, pack_file, compression)) {
        if (std::optional<Result<void>> streamed = decode_streaming(entry, *pack_file, context.storage, out)) {
          return std::move(*streamed);
        }
      }
      TRY(const RangeRead read, payload_of(entry, pack_file, context.storage, read_ahead.own));
      const ByteSpan stored = read.view();
      if (entry.hash_compressed) {
        TRY_VOID(check_hash(stored, *entry.hash_compressed));
      }
      return decompress_into(stored, compression, out);
    }
    case TensorStorage::DeltaXor: {
      ReusedBytes delta;
      {
        TRY(const RangeRead read, payload_of(entry, pack_file, context.storage, read_ahead.own));
        TRY(delta, allocate_output(out.size()));
        TRY_VOID(decompress_into(read.view(), compression, delta));
      }
      if (!base_id) {
        return Err(TarnwickError::delta("Delta tensor '" + entry.name + "' has no base snapshot"));
      }
      TRY(const ResolvedBase base, resolve_base_entry(*base_id, entry.name, context));
      if (base.entry.raw_size != delta.size()) {
        return Err(lengths_differ(base.entry.raw_size, delta.size()));
      }
      TRY_VOID(load_base_into(*base_id, base, context, out, std::move(read_ahead.base)));
      if (entry.shuffled) {
        TRY_VOID(apply_shuffled_delta_in_place(out, delta, element_size(entry.dtype)));
      } else {
        TRY_VOID(apply_delta_in_place(out, delta));
      }
      return check_hash(out, entry.hash_raw);
    }
    case TensorStorage::Skipped: {
      if (!base_id) {
        return Err(TarnwickError::delta("Tensor '" + entry.name +
                                        "' is skipped but snapshot has no base"));
      }
      TRY(const ResolvedBase base, resolve_base_entry(*base_id, entry.name, context));
      return load_base_into(*base_id, base, context, out, std::move(read_ahead.base));
    }
    case TensorStorage::Alias:
      break;
  }
  return Err(TarnwickError::checkpoint_not_found(
      "Tensor '" + entry.name + "' is an alias of '" + entry.alias_of.value_or("?") +
      "' and must be resolved after the snapshot's other tensors"));
}

Result<void> load_base_into(const Uuid& base_id, const ResolvedBase& base, const LoadContext& context,
                            MutableByteSpan out, std::optional<Result<RangeRead>> read_ahead) {
  return load_raw_into(base.entry, std::nullopt, base.compression, base.pack_file, context, out,
                       ReadAhead{std::move(read_ahead), std::nullopt},
                       context.snapshot_id ? std::optional(base_id) : std::nullopt);
}

// A record of the snapshot being loaded decoded and cast back into out
// (loaded_size bytes).
Result<void> decode_into(const TensorEntry& record, const LoadContext& context, MutableByteSpan out,
                         ReadAhead read_ahead) {
  if (!cast_back_applies(record.dtype, record.original_dtype)) {
    return load_raw_into(record, context.base_snapshot_id, context.compression, context.pack_file, context,
                         out, std::move(read_ahead), context.snapshot_id);
  }
  TRY(ReusedBytes raw, allocate_output(record.raw_size));
  TRY_VOID(load_raw_into(record, context.base_snapshot_id, context.compression, context.pack_file, context,
                         raw, std::move(read_ahead), context.snapshot_id));
  return cast_back_into(raw, record.dtype, record.original_dtype, record.quant_scale, out);
}

}  // namespace

Result<void> load_tensor_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                                  CompressionAlgo compression,
                                  const std::optional<std::string>& pack_file,
                                  const LoadContext& context, MutableByteSpan out) {
  return load_raw_into(entry, base_id, compression, pack_file, context, out, ReadAhead{}, std::nullopt);
}

Result<ReusedBytes> load_tensor_raw(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                              CompressionAlgo compression,
                              const std::optional<std::string>& pack_file,
                              const LoadContext& context) {
  TRY(ReusedBytes raw, allocate_output(entry.raw_size));
  TRY_VOID(load_tensor_raw_into(entry, base_id, compression, pack_file, context, raw));
  return raw;
}

Result<std::uint64_t> loaded_size(const TensorEntry& entry) {
  return cast_back_size(entry.raw_size, entry.dtype, entry.original_dtype, entry.quant_scale);
}

Result<void> check_loaded_length(const TensorEntry& record, std::uint64_t size) {
  const std::string& dtype = record.original_dtype.value_or(record.dtype);
  const std::optional<std::size_t> width = tensor_element_size(dtype);
  if (!width) return {};
  std::uint64_t expected = *width;
  bool overflow = false;
  std::string shape;
  for (const std::uint64_t dimension : record.shape) {
    overflow = overflow || __builtin_mul_overflow(expected, dimension, &expected);
    shape += shape.empty() ? "" : ", ";
    shape += std::to_string(dimension);
  }
  if (!overflow && expected == size) return {};
  const std::string needed = overflow ? "more than 2^64" : std::to_string(expected);
  return Err(TarnwickError::integrity_check(
      needed + " bytes for tensor '" + record.name + "' (shape [" + shape + "] of " + dtype + ")",
      std::to_string(size) + " bytes"));
}

Result<void> check_alias_target(const TensorEntry& alias, const TensorEntry& target) {
  if (alias.hash_raw == target.hash_raw) return {};
  return Err(TarnwickError::integrity_check("'" + alias.name + "' to alias the bytes of '" +
                                                target.name + "' (hash_raw " + alias.hash_raw + ")",
                                            "hash_raw " + target.hash_raw));
}

namespace {

// The record for the reader to read ahead; none for one read as it is decoded.
const TensorEntry* to_read_ahead(const TensorEntry& record, const std::optional<std::string>& pack_file,
                                 CompressionAlgo compression) {
  return streams(record, pack_file, compression) ? nullptr : &record;
}

// The base record a Skipped or DeltaXor record of the snapshot being loaded
// decodes from, when the base view has it: its payload is read ahead with
// the record's own.
std::optional<ResolvedBase> base_to_read(const TensorEntry& record, const LoadContext& context) {
  if (record.storage != TensorStorage::DeltaXor && record.storage != TensorStorage::Skipped) return std::nullopt;
  const std::optional<Uuid>& base_id = context.base_snapshot_id;
  if (!base_id || context.base_view == nullptr || context.base_view->snapshot_id != *base_id) return std::nullopt;
  Result<ResolvedBase> base = resolve_base_entry(*base_id, record.name, context);
  if (!base) return std::nullopt;  // the decoding task reports it
  return std::move(*base);
}

}  // namespace

Result<void> load_in_pool(std::span<const LoadTarget> targets, const LoadContext& context) {
  std::vector<std::vector<PayloadToRead>> payloads;
  payloads.reserve(targets.size());
  // Bases by target; never resized once the reader holds pointers into it.
  std::vector<std::optional<ResolvedBase>> bases(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TensorEntry& record = *targets[i].record;
    std::vector<PayloadToRead> group{{to_read_ahead(record, context.pack_file, context.compression), &context.pack_file}};
    bases[i] = base_to_read(record, context);
    if (const std::optional<ResolvedBase>& base = bases[i]) {
      group.push_back({to_read_ahead(base->entry, base->pack_file, base->compression), &base->pack_file});
    }
    payloads.push_back(std::move(group));
  }
  PayloadReader reader(std::move(payloads), context.storage);
  // The calling thread decodes too: it would only wait, and with the reads
  // on the reader's thread the pool's workers alone leave a CPU idle.
  return parallel_for_with_caller(targets.size(), [&](std::size_t i) -> Result<void> {
    TakenPayloads taken = reader.take(i);
    ReadAhead read_ahead{std::move(taken[0]), std::nullopt};
    if (taken.size() > 1) read_ahead.base = std::move(taken[1]);
    return decode_into(*targets[i].record, context, targets[i].bytes, std::move(read_ahead));
  });
}

std::vector<std::optional<TarnwickError>> verify_in_pool(std::span<const TensorEntry* const> records,
                                                         const LoadContext& context) {
  std::vector<std::vector<PayloadToRead>> payloads;
  payloads.reserve(records.size());
  for (const TensorEntry* record : records) {
    payloads.push_back({{to_read_ahead(*record, context.pack_file, context.compression), &context.pack_file}});
  }
  PayloadReader reader(std::move(payloads), context.storage);
  std::vector<std::optional<TarnwickError>> faults(records.size());
  (void)parallel_for_with_caller(records.size(), [&](std::size_t i) -> Result<void> {
    const TensorEntry& record = *records[i];
    ReadAhead read_ahead{std::move(reader.take(i)[0]), std::nullopt};
    // Running out of memory is this record's fault too: it must not stop
    // the loop and leave the records after it unchecked.
    Result<void> checked = without_bad_alloc([&]() -> Result<void> {
      TRY(const std::uint64_t size, loaded_size(record));
      TRY_VOID(check_loaded_length(record, size));
      TRY(ReusedBytes bytes, allocate_output(size));
      return decode_into(record, context, bytes, std::move(read_ahead));
    });
    if (!checked) faults[i].emplace(std::move(checked).error());
    return {};
  });
  return faults;
}

}  // namespace tarnwick
