#include "encoding/load_pipeline.h"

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

// The record's payload: the one read ahead when there is one, else read now.
Result<RangeRead> payload_of(const TensorEntry& entry, const std::optional<std::string>& pack_file,
                             StorageBackend& storage, std::optional<Result<RangeRead>>& read_ahead) {
  if (read_ahead) return std::move(*read_ahead);
  return read_payload(entry, pack_file, storage);
}

Result<void> decode_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                             CompressionAlgo compression, const std::optional<std::string>& pack_file,
                             const LoadContext& context, MutableByteSpan out,
                             std::optional<Result<RangeRead>> read_ahead);

// The bytes of a Skipped or DeltaXor record's counterpart in base snapshot
// base_id, written into out.
Result<void> load_base_into(const Uuid& base_id, const ResolvedBase& base, const LoadContext& context,
                            MutableByteSpan out);

// load_tensor_raw_into, with the record's own payload possibly read ahead.
// owner is the snapshot the record belongs to, when known: an integrity
// failure names it, the rank, the record and its pack.
Result<void> load_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                           CompressionAlgo compression, const std::optional<std::string>& pack_file,
                           const LoadContext& context, MutableByteSpan out,
                           std::optional<Result<RangeRead>> read_ahead, const std::optional<Uuid>& owner) {
  Result<void> loaded =
      decode_raw_into(entry, base_id, compression, pack_file, context, out, std::move(read_ahead));
  if (!loaded && owner && loaded.error().kind() == TarnwickError::Kind::IntegrityCheck) {
    return Err(std::move(loaded).error().at(record_place(*owner, context.rank, entry, pack_file)));
  }
  return loaded;
}

Result<void> decode_raw_into(const TensorEntry& entry, const std::optional<Uuid>& base_id,
                             CompressionAlgo compression, const std::optional<std::string>& pack_file,
                             const LoadContext& context, MutableByteSpan out,
                             std::optional<Result<RangeRead>> read_ahead) {
  switch (entry.storage) {
    case TensorStorage::Full: {
      TRY(const RangeRead read, payload_of(entry, pack_file, context.storage, read_ahead));
      const ByteSpan stored = read.view();
      if (entry.hash_compressed) {
        TRY_VOID(check_hash(stored, *entry.hash_compressed));
      }
      return decompress_into(stored, compression, out);
    }
    case TensorStorage::DeltaXor: {
      ReusedBytes delta;
      {
        TRY(const RangeRead read, payload_of(entry, pack_file, context.storage, read_ahead));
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
      TRY_VOID(load_base_into(*base_id, base, context, out));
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
      return load_base_into(*base_id, base, context, out);
    }
    case TensorStorage::Alias:
      break;
  }
  return Err(TarnwickError::checkpoint_not_found(
      "Tensor '" + entry.name + "' is an alias of '" + entry.alias_of.value_or("?") +
      "' and must be resolved after the snapshot's other tensors"));
}

Result<void> load_base_into(const Uuid& base_id, const ResolvedBase& base, const LoadContext& context,
                            MutableByteSpan out) {
  return load_raw_into(base.entry, std::nullopt, base.compression, base.pack_file, context, out, std::nullopt,
                       context.snapshot_id ? std::optional(base_id) : std::nullopt);
}

// A record of the snapshot being loaded decoded and cast back into out
// (loaded_size bytes).
Result<void> decode_into(const TensorEntry& record, const LoadContext& context, MutableByteSpan out,
                         std::optional<Result<RangeRead>> read_ahead) {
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
  return load_raw_into(entry, base_id, compression, pack_file, context, out, std::nullopt, std::nullopt);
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

Result<void> load_in_pool(std::span<const LoadTarget> targets, const LoadContext& context) {
  std::vector<std::vector<PayloadToRead>> payloads;
  payloads.reserve(targets.size());
  for (const LoadTarget& target : targets) payloads.push_back({{target.record, &context.pack_file}});
  PayloadReader reader(std::move(payloads), context.storage);
  // The calling thread decodes too: it would only wait, and with the reads
  // on the reader's thread the pool's workers alone leave a CPU idle.
  return parallel_for_with_caller(targets.size(), [&](std::size_t i) -> Result<void> {
    return decode_into(*targets[i].record, context, targets[i].bytes, std::move(reader.take(i)[0]));
  });
}

std::vector<std::optional<TarnwickError>> verify_in_pool(std::span<const TensorEntry* const> records,
                                                         const LoadContext& context) {
  std::vector<std::vector<PayloadToRead>> payloads;
  payloads.reserve(records.size());
  for (const TensorEntry* record : records) payloads.push_back({{record, &context.pack_file}});
  PayloadReader reader(std::move(payloads), context.storage);
  std::vector<std::optional<TarnwickError>> faults(records.size());
  (void)parallel_for_with_caller(records.size(), [&](std::size_t i) -> Result<void> {
    const TensorEntry& record = *records[i];
    std::optional<Result<RangeRead>> read_ahead = std::move(reader.take(i)[0]);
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
