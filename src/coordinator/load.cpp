// Loading one snapshot for this rank.
//
// 1. Under the manifest lock the record is found and the snapshot and its
//    base are pinned before the lock is released, so no merge or unlink can
//    come between finding the record and reading its files. The pins are
//    held until the load returns.
// 2. When some record is not Full, the base rank's records are indexed by
//    name (the base view); no pack is read whole: every task reads its own
//    payloads by their ranges.
// 3. Every tensor's final buffer is asked of the sink before anything is
//    decoded: the decoded records in order, then the aliases in order, each
//    checked against the tensors named so far. Each record's length must
//    match its shape and dtype, and each alias's hash_raw its target's:
//    hashes cover payloads, not records, so this catches edited records.
// 4. The records are decoded into their buffers in parallel; then every
//    alias is copied from the decoded buffer its chain ends at, in parallel.
// 5. When decoding fails, the rank's pack and its base's are checked
//    against their own descriptors: a pack cut short or holding another
//    snapshot's payloads is the failure reported, not the payload it broke.

#include <algorithm>
#include <cerrno>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "coordinator/core.h"
#include "encoding/buffer.h"
#include "encoding/load_pipeline.h"
#include "runtime/pool.h"
#include "state/pack_io.h"

namespace tarnwick {
namespace {

// The sink's buffer for one tensor, refused unless it has exactly the
// length asked for: decoding writes exactly that many bytes.
Result<MutableByteSpan> buffer_for(const TensorSink& sink, const std::string& name,
                                   std::uint64_t size) {
  TRY(const MutableByteSpan bytes, sink(name, size));
  if (bytes.size() != size) {
    return Err(TarnwickError::invalid_config("the buffer given for tensor '" + name + "' holds " +
                                             std::to_string(bytes.size()) + " bytes, not " +
                                             std::to_string(size)));
  }
  return bytes;
}

struct AliasCopy {
  ByteSpan from;
  MutableByteSpan to;
};

TarnwickError no_snapshot(const Uuid& id) {
  return TarnwickError::checkpoint_not_found("Snapshot " + id.to_string());
}

// The part of rank in snapshot; points into it.
Result<const RankEntry*> rank_part(const Snapshot& snapshot, std::uint32_t rank) {
  const auto entry = snapshot.ranks.find(rank);
  if (entry == snapshot.ranks.end()) {
    return Err(TarnwickError::checkpoint_not_found("Rank " + std::to_string(rank) + " not found in snapshot " +
                                                   snapshot.id.to_string()));
  }
  return &entry->second;
}

// The part of rank in snapshot id; points into manifest.
Result<const RankEntry*> rank_part(const Manifest& manifest, const Uuid& id, std::uint32_t rank) {
  const Snapshot* snapshot = manifest.find(id);
  if (snapshot == nullptr) return Err(no_snapshot(id));
  return rank_part(*snapshot, rank);
}

// What a load of one snapshot's rank reads from, found once: a copy of
// the record, the pins that keep it and its base in place, the base view.
struct LoadSource {
  Snapshot snapshot;
  std::optional<PinGuard> pins;
  const RankEntry* rank = nullptr;  // into snapshot
  std::optional<BaseView> base_view;
};

// Steps 1 and 2 of a load.
Result<void> find_source(Core& core, const Uuid& id, LoadSource& source) {
  const bool listed = core.catalogue->read([&](const Manifest& manifest) {
    const Snapshot* found = manifest.find(id);
    if (found == nullptr) return false;
    source.snapshot = *found;
    std::vector<Uuid> ids{source.snapshot.id};
    if (source.snapshot.base_snapshot_id) ids.push_back(*source.snapshot.base_snapshot_id);
    source.pins.emplace(core.inflight->pin(std::move(ids)));
    return true;
  });
  if (!listed) return Err(no_snapshot(id));
  TRY(source.rank, rank_part(source.snapshot, core.config.rank));
  const Snapshot& snapshot = source.snapshot;
  const bool needs_base = std::ranges::any_of(
      source.rank->tensors, [](const TensorEntry& record) { return record.storage != TensorStorage::Full; });
  if (!needs_base || !snapshot.base_snapshot_id) return {};
  const std::optional<Snapshot> base = core.catalogue->read([&](const Manifest& manifest) -> std::optional<Snapshot> {
    const Snapshot* found = manifest.find(*snapshot.base_snapshot_id);
    return found ? std::optional(*found) : std::nullopt;
  });
  if (!base) return {};
  const auto base_rank = base->ranks.find(core.config.rank);
  if (base_rank == base->ranks.end()) return {};
  BaseView view;
  view.snapshot_id = base->id;
  view.compression = base->compression;
  view.pack_file = base_rank->second.pack_file;
  for (const TensorEntry& record : base_rank->second.tensors) view.entries.emplace(record.name, record);
  source.base_view = std::move(view);
  return {};
}

// Bases the view does not cover, looked up afresh in the manifest.
BaseLookup base_lookup(Core& core) {
  return [&core](const Uuid& base_id, const std::string& name) -> Result<BaseRecord> {
    const Manifest manifest = core.catalogue->current().manifest;
    const Snapshot* base = manifest.find(base_id);
    if (base == nullptr) return Err(TarnwickError::checkpoint_not_found("Base snapshot " + base_id.to_string()));
    const auto r = base->ranks.find(core.config.rank);
    if (r == base->ranks.end()) {
      return Err(TarnwickError::checkpoint_not_found("Rank " + std::to_string(core.config.rank) +
                                                     " not in base snapshot " + base_id.to_string()));
    }
    for (const TensorEntry& record : r->second.tensors) {
      if (record.name == name) return BaseRecord{record, base->compression, r->second.pack_file};
    }
    return Err(TarnwickError::checkpoint_not_found("Tensor '" + name + "' not in base snapshot " +
                                                   base_id.to_string()));
  };
}

LoadContext context_of(Core& core, const LoadSource& source, const BaseLookup& lookup) {
  return LoadContext{
      .base_snapshot_id = source.snapshot.base_snapshot_id,
      .compression = source.snapshot.compression,
      .pack_file = source.rank->pack_file,
      .base_view = source.base_view ? &*source.base_view : nullptr,
      .lookup = lookup,
      .storage = *core.storage,
      .snapshot_id = source.snapshot.id,
      .rank = core.config.rank,
  };
}

// A decoding failure blamed on the pack it came from when that pack is cut
// short or is not the one the record names: that is what is wrong, not the
// payload it broke. None when both packs are what their records say.
std::optional<TarnwickError> damaged_pack(Core& core, const LoadSource& source) {
  if (source.rank->pack_file) {
    if (auto damage = pack_damage(*core.storage, *source.rank->pack_file, source.snapshot.id, core.config.rank)) {
      return damage;
    }
  }
  const std::optional<BaseView>& base = source.base_view;
  if (base && base->pack_file) return pack_damage(*core.storage, *base->pack_file, base->snapshot_id, core.config.rank);
  return std::nullopt;
}

// Why an alias names no tensor decoded before it.
TarnwickError unresolved_alias(const TensorEntry& alias) {
  if (!alias.alias_of) return TarnwickError::checkpoint_not_found("Alias '" + alias.name + "' has no target");
  return TarnwickError::checkpoint_not_found("Alias '" + alias.name + "' points at '" + *alias.alias_of +
                                             "', which is not in this snapshot");
}

// Whether an alias may stand for target's bytes, as a load checks it.
Result<void> alias_fits(const TensorEntry& alias, const TensorEntry& target) {
  TRY_VOID(check_alias_target(alias, target));
  TRY(const std::uint64_t size, loaded_size(target));
  return check_loaded_length(alias, size);
}

// An integrity failure of a record's own checks, with where the record is.
TarnwickError placed(TarnwickError error, const LoadSource& source, std::uint32_t rank, const TensorEntry& record) {
  if (error.kind() != TarnwickError::Kind::IntegrityCheck) return error;
  return std::move(error).at(record_place(source.snapshot.id, rank, record, source.rank->pack_file));
}

}  // namespace

Result<void> Core::load(const Uuid& id, const TensorSink& sink, const TensorFilter& wanted) {
  LoadSource source;
  TRY_VOID(find_source(*this, id, source));
  const RankEntry& rank = *source.rank;

  // The non-alias records a wanted tensor needs: its own, or the one its
  // alias chain ends at.
  std::unordered_map<std::string, const TensorEntry*> by_name;
  for (const TensorEntry& record : rank.tensors) by_name.insert_or_assign(record.name, &record);
  std::unordered_set<const TensorEntry*> needed;
  for (const TensorEntry& record : rank.tensors) {
    if (wanted && !wanted(record.name)) continue;
    const TensorEntry* at = &record;
    for (std::size_t hops = 0; at->storage == TensorStorage::Alias && at->alias_of && hops < rank.tensors.size();
         ++hops) {
      const auto target = by_name.find(*at->alias_of);
      if (target == by_name.end()) break;
      at = target->second;
    }
    needed.insert(at);
  }

  // Decoded bytes by tensor name, with the record they come from; a later
  // record of a name replaces an earlier one, as it would in the caller's
  // dict. Records needed only as an alias's target are decoded aside.
  struct Decoded {
    ByteSpan bytes;
    const TensorEntry* record;
  };
  std::unordered_map<std::string, Decoded> decoded;
  std::vector<LoadTarget> targets;
  std::deque<ReusedBytes> aside;
  for (const TensorEntry& record : rank.tensors) {
    if (record.storage == TensorStorage::Alias || !needed.contains(&record)) continue;
    TRY(const std::uint64_t size, loaded_size(record));
    if (Result<void> fits = check_loaded_length(record, size); !fits) {
      return Err(placed(std::move(fits).error(), source, config.rank, record));
    }
    MutableByteSpan bytes;
    if (!wanted || wanted(record.name)) {
      TRY(bytes, buffer_for(sink, record.name, size));
    } else {
      TRY(ReusedBytes buffer, allocate_output(size));
      bytes = aside.emplace_back(std::move(buffer));
    }
    targets.push_back({&record, bytes});
    decoded.insert_or_assign(record.name, Decoded{bytes, &record});
  }
  // An alias of an alias resolves only when its target comes earlier. An
  // alias the filter leaves out fails nothing: it matters only as the
  // target of one that is wanted, which then fails for want of it.
  std::vector<AliasCopy> copies;
  for (const TensorEntry& record : rank.tensors) {
    if (record.storage != TensorStorage::Alias) continue;
    const bool asked = !wanted || wanted(record.name);
    const Result<Decoded> from = [&]() -> Result<Decoded> {
      const auto target = record.alias_of ? decoded.find(*record.alias_of) : decoded.end();
      if (target == decoded.end()) return Err(unresolved_alias(record));
      TRY_VOID(check_alias_target(record, *target->second.record));
      TRY_VOID(check_loaded_length(record, target->second.bytes.size()));
      return target->second;
    }();
    if (!from) {
      if (!asked) continue;
      return Err(placed(from.error(), source, config.rank, record));
    }
    if (asked) {
      TRY(const MutableByteSpan bytes, buffer_for(sink, record.name, from->bytes.size()));
      copies.push_back({from->bytes, bytes});
    }
    decoded.insert_or_assign(record.name, Decoded{from->bytes, &record});
  }

  const BaseLookup lookup = base_lookup(*this);
  if (Result<void> loaded = load_in_pool(targets, context_of(*this, source, lookup)); !loaded) {
    if (auto damage = damaged_pack(*this, source)) return Err(std::move(*damage));
    return loaded;
  }
  return parallel_for(copies.size(), [&](std::size_t i) -> Result<void> {
    copy_into(copies[i].from, copies[i].to.data());
    return {};
  });
}

Result<std::vector<TensorFault>> Core::verify(const Uuid& id) {
  LoadSource source;
  TRY_VOID(find_source(*this, id, source));
  const std::vector<TensorEntry>& records = source.rank->tensors;
  std::vector<const TensorEntry*> decoded;
  for (const TensorEntry& record : records) {
    if (record.storage != TensorStorage::Alias) decoded.push_back(&record);
  }
  const BaseLookup lookup = base_lookup(*this);
  std::vector<std::optional<TarnwickError>> decode_faults =
      verify_in_pool(decoded, context_of(*this, source, lookup));
  std::optional<TarnwickError> damage;
  if (std::ranges::any_of(decode_faults, [](const auto& fault) { return fault.has_value(); })) {
    damage = damaged_pack(*this, source);
  }

  // Each record's fault, by the record; aliases resolve as a load resolves
  // them and fail with what they point at.
  std::unordered_map<const TensorEntry*, std::optional<TarnwickError>> fault_of;
  struct Resolved {
    const TensorEntry* record;
    const std::optional<TarnwickError>* fault;
  };
  std::unordered_map<std::string, Resolved> by_name;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    std::optional<TarnwickError>& fault = fault_of[decoded[i]];
    if (decode_faults[i]) fault = damage ? *damage : placed(std::move(*decode_faults[i]), source, config.rank, *decoded[i]);
    by_name.insert_or_assign(decoded[i]->name, Resolved{decoded[i], &fault});
  }
  for (const TensorEntry& record : records) {
    if (record.storage != TensorStorage::Alias) continue;
    std::optional<TarnwickError>& fault = fault_of[&record];
    const auto target = record.alias_of ? by_name.find(*record.alias_of) : by_name.end();
    if (target == by_name.end()) {
      fault = unresolved_alias(record);
    } else if (Result<void> fits = alias_fits(record, *target->second.record); !fits) {
      fault = placed(std::move(fits).error(), source, config.rank, record);
    } else {
      fault = *target->second.fault;
      by_name.insert_or_assign(record.name, Resolved{&record, &fault});
    }
  }
  // One fault per name, in record order.
  std::vector<TensorFault> faults;
  std::unordered_set<std::string> named;
  for (const TensorEntry& record : records) {
    std::optional<TarnwickError>& fault = fault_of[&record];
    if (fault && named.insert(record.name).second) faults.push_back({record.name, std::move(*fault)});
  }
  return faults;
}

Result<LoadedTensors> Core::load(const Uuid& id) {
  // A deque: its elements, and so the buffers handed out, never move.
  std::deque<std::pair<std::string, ReusedBytes>> buffers;
  TRY_VOID(load(id, [&](const std::string& name, std::uint64_t size) -> Result<MutableByteSpan> {
    TRY(ReusedBytes bytes, allocate_output(size));
    try {
      buffers.emplace_back(name, std::move(bytes));
    } catch (const std::bad_alloc&) {
      return Err(TarnwickError::io(ENOMEM));
    }
    return MutableByteSpan(buffers.back().second);
  }));
  LoadedTensors tensors;
  for (auto& [name, bytes] : buffers) tensors.insert_or_assign(std::move(name), std::move(bytes));
  return tensors;
}


Result<std::vector<TensorLayout>> Core::tensor_layouts(const Uuid& id) {
  const Manifest manifest = catalogue->current().manifest;
  TRY(const RankEntry* part, rank_part(manifest, id, config.rank));
  const RankEntry& rank = *part;
  std::vector<TensorLayout> layouts;
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const bool aliases : {false, true}) {
    for (const TensorEntry& record : rank.tensors) {
      if ((record.storage == TensorStorage::Alias) != aliases) continue;
      std::uint64_t size = 0;
      if (aliases) {
        const auto target = record.alias_of ? sizes.find(*record.alias_of) : sizes.end();
        if (target == sizes.end()) {
          return Err(TarnwickError::checkpoint_not_found("Alias '" + record.name + "' points at '" +
                                                         record.alias_of.value_or("") +
                                                         "', which is not in this snapshot"));
        }
        size = target->second;
      } else {
        TRY(size, loaded_size(record));
      }
      sizes.insert_or_assign(record.name, size);
      layouts.push_back({record.name, record.shape, record.original_dtype.value_or(record.dtype), size});
    }
  }
  return layouts;
}

}  // namespace tarnwick
