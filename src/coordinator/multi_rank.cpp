// Multi-rank snapshots. The ranks share the store directory and meet only
// through it; no lock spans processes. Only rank 0 writes manifest.json.
// 1. Rank 0 creates the snapshot: it chooses the base as a single-rank save
//    would, writes the snapshot's record (snapshots/<id>/snapshot.json: a
//    pack descriptor without tensors), then records the snapshot
//    unfinalized, with no ranks, in the manifest.
// 2. Every rank reads that record (not the manifest, which grows with
//    ranks and snapshots), reads its own pack descriptor of the base, pins
//    the base and writes its own pack, whose descriptor carries its
//    complete RankEntry. Just before the pack is committed it checks that
//    the record is still there: a snapshot whose record is gone may be
//    finalized, and its packs are then never replaced.
// 3. Once every rank's pack is in place (finalization may wait for them,
//    bounded), rank 0, whose memory is the catalogue, reads each pack's
//    descriptor once, removes the record
//    (no rank may write into the snapshot from now on), records the ranks,
//    marks the snapshot finalized and applies retention with one manifest
//    write, then unlinks what retention dropped.
// A rank killed in 2 leaves the snapshot unfinalized: it is never listed,
// loaded or counted, and finalizing it fails until every rank has saved. A
// crash in 3 after the record went leaves an unfinalized snapshot that a
// later finalization completes; ranks then learn of it from the manifest.
// 4. An unfinalized snapshot that no rank will complete is abandoned, and
//    rank 0 drops it (its record, its directory, every rank's pack) as soon
//    as it knows: when finalization waited for it and gave up, when a newer
//    snapshot is finalized, and at start-up (coordinator.cpp). Until then
//    its packs count against the byte budget.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "coordinator/base_choice.h"
#include "coordinator/core.h"
#include "coordinator/piece_cover.h"
#include "format/manifest_json.h"
#include "format/pack.h"
#include "format/store_keys.h"
#include "format/timestamp.h"
#include "coordinator/store_budget.h"
#include "merger/unlink.h"
#include "runtime/pool.h"
#include "state/pack_io.h"

namespace tarnwick {
namespace {

TarnwickError no_snapshot(const Uuid& id) {
  return TarnwickError::checkpoint_not_found("Snapshot " + id.to_string());
}

TarnwickError already_finalized(const Uuid& id) {
  return TarnwickError::invalid_config("Snapshot " + id.to_string() +
                                       " is already finalized: save_rank would replace a pack it "
                                       "records, so nothing was written");
}

// The snapshot's record; none when the store has none (finalized, or
// created by a version that wrote none).
Result<std::optional<PackDescriptor>> read_record(StorageBackend& storage, const Uuid& id) {
  Result<ReusedBytes> stored = storage.get(snapshot_record_key(id));
  if (!stored) {
    if (stored.error().kind() == TarnwickError::Kind::CheckpointNotFound) return std::nullopt;
    return Err(std::move(stored.error()));
  }
  Result<PackDescriptor> record = pack_descriptor_from_json(*stored);
  if (!record) {
    return Err(TarnwickError::serialization(snapshot_record_key(id) + ": " + record.error().text()));
  }
  return std::move(*record);
}

// What the base of a snapshot holds for one rank, from that rank's own pack
// of the base; none when the pack is gone (retention dropped the base) or
// names another snapshot.
Result<std::optional<Snapshot>> read_base(StorageBackend& storage, const Uuid& base, std::uint32_t rank) {
  Result<PackDescriptor> descriptor = read_pack_descriptor(storage, pack_key(base, rank));
  if (!descriptor) {
    if (descriptor.error().kind() == TarnwickError::Kind::CheckpointNotFound) return std::nullopt;
    return Err(std::move(descriptor.error()));
  }
  if (descriptor->snapshot_id != base) return std::nullopt;
  Snapshot snapshot = snapshot_of(*descriptor, /*finalized=*/false);
  snapshot.finalized = true;
  snapshot.ranks.emplace(rank, std::move(descriptor->rank));
  return snapshot;
}

// The rank numbers below world_size whose pack file is in keys. A pack is
// renamed into place only once complete, so its name alone says it landed.
std::vector<std::uint32_t> ranks_landed(const std::vector<std::string>& keys, std::uint32_t world_size) {
  std::vector<std::uint32_t> ranks;
  for (const std::string& key : keys) {
    const std::size_t slash = key.rfind('/');
    std::string_view name = std::string_view(key).substr(slash + 1);
    if (!name.starts_with("rank_") || !name.ends_with(".pack")) continue;
    name = name.substr(5, name.size() - 10);
    std::uint64_t rank = 0;
    bool digits = !name.empty() && name.size() < 11;
    for (const char c : name) {
      digits = digits && c >= '0' && c <= '9';
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && rank < world_size) ranks.push_back(static_cast<std::uint32_t>(rank));
  }
  std::ranges::sort(ranks);
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

std::string missing_ranks(const std::map<std::uint32_t, RankEntry>& found, std::uint32_t world_size) {
  std::string missing;
  for (std::uint32_t rank = 0; rank < world_size; ++rank) {
    if (found.contains(rank)) continue;
    missing += missing.empty() ? "" : ", ";
    missing += std::to_string(rank);
  }
  return missing;
}

}  // namespace

Result<void> Core::only_on_rank_zero(std::string_view call) const {
  if (config.rank == 0) return {};
  return Err(TarnwickError::invalid_config(
      std::string(call) + " runs on rank 0 only, and this manager is rank " + std::to_string(config.rank) +
      ": rank 0 alone writes manifest.json, and a second writer would drop the snapshots it records"));
}

Result<Uuid> Core::create_snapshot(std::uint64_t step, Metadata metadata) {
  TRY_VOID(only_on_rank_zero("create_snapshot"));
  TRY(const Uuid id, Uuid::new_v4());
  Snapshot snapshot{.id = id,
                    .step = step,
                    .created_at = {},
                    .ranks = {},
                    .base_snapshot_id = std::nullopt,
                    .metadata = std::move(metadata),
                    .compression = config.compression,
                    .finalized = false,
                    .world_size = config.world_size};
  catalogue->read([&](const Manifest& manifest) {
    if (const Snapshot* base = choose_base(manifest, step, *inflight, config.world_size)) snapshot.base_snapshot_id = base->id;
  });
  snapshot.created_at = now_utc();

  PackDescriptor record;
  record.snapshot_id = id;
  record.step = step;
  record.created_at = snapshot.created_at;
  record.base_snapshot_id = snapshot.base_snapshot_id;
  record.metadata = snapshot.metadata;
  record.compression = snapshot.compression;
  record.world_size = config.world_size;
  TRY(const std::string text, pack_descriptor_to_json(record));
  TRY_VOID(storage->put(snapshot_record_key(id),
                        ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));

  TRY_VOID(catalogue->edit(*storage, [&](Manifest& draft) -> Result<void> {
    if (snapshot.base_snapshot_id) snapshot.chain = next_chain(draft, *snapshot.base_snapshot_id);
    draft.snapshots.push_back(std::move(snapshot));
    return {};
  }));
  return id;
}

Result<void> Core::reload_manifest() {
  TRY(std::optional<Manifest> stored, read_manifest(*storage));
  if (!stored) return {};
  catalogue->replace(std::move(*stored));
  return {};
}

Result<void> Core::refresh_catalogue() {
  // Rank 0 writes manifest.json, alone: its memory is the catalogue. Reading
  // the file back could even go wrong there, taking in an older version
  // while its merger replaces it.
  if (config.rank == 0) return {};
  Result<std::optional<ObjectStamp>> stamp = storage->stamp(kManifestKey);
  if (!stamp) {
    if (stamp.error().kind() == TarnwickError::Kind::CheckpointNotFound) return {};
    return Err(std::move(stamp.error()));
  }
  std::lock_guard lock(stamp_mutex_);
  if (*stamp && catalogue_stamp_ == *stamp) return {};
  // The stamp is taken before the read: a write in between changes it, so
  // the next refresh reads again.
  TRY_VOID(reload_manifest());
  catalogue_stamp_ = *stamp;
  return {};
}

Result<void> Core::save_rank(const Uuid& id, std::vector<TensorData> tensors) {
  TRY(std::optional<PackDescriptor> record, read_record(*storage, id));
  Snapshot snapshot;
  std::optional<Snapshot> base;
  std::optional<PinGuard> base_pin;
  if (record) {
    snapshot = snapshot_of(*record, /*finalized=*/false);
    if (snapshot.base_snapshot_id) {
      TRY(base, read_base(*storage, *snapshot.base_snapshot_id, config.rank));
    }
  } else {
    // A finalized snapshot, or one created without a record: the manifest
    // says which.
    TRY_VOID(refresh_catalogue());
    TRY_VOID(catalogue->read([&](const Manifest& manifest) -> Result<void> {
      const Snapshot* found = manifest.find(id);
      if (found == nullptr) return Err(no_snapshot(id));
      snapshot = *found;
      if (snapshot.finalized) return Err(already_finalized(id));
      if (snapshot.base_snapshot_id) {
        if (const Snapshot* recorded = manifest.find(*snapshot.base_snapshot_id)) base = *recorded;
      }
      return {};
    }));
  }
  const std::uint32_t world_size = record ? record->world_size : world_size_of(snapshot, config.world_size);
  if (config.rank >= world_size) {
    return Err(TarnwickError::invalid_config(
        "rank " + std::to_string(config.rank) + " cannot save into snapshot " + id.to_string() +
        ": it was created at world_size " + std::to_string(world_size) + " (ranks 0 to " +
        std::to_string(world_size - 1) + "); nothing was written"));
  }
  if (base) base_pin.emplace(inflight->pin({base->id}));
  // A snapshot with a record keeps it until finalization removes it; a pack
  // committed after that would replace one the manifest records.
  const bool had_record = record.has_value();
  const PackGate still_open = [&]() -> Result<void> {
    if (!had_record) return {};
    TRY(const bool open, storage->exists(snapshot_record_key(id)));
    if (!open) return Err(already_finalized(id));
    return {};
  };
  // Without its base (retention dropped it meanwhile) the rank stores every
  // tensor in full; the descriptor then names no base either.
  // The entry travels in the pack's descriptor; finalization reads it there.
  Result<RankEntry> written = run_in_pool([&] {
    return save_rank_tensors(id, snapshot_directory(id), base, std::move(tensors), snapshot.metadata,
                             snapshot.step, snapshot.created_at, std::nullopt, still_open);
  });
  if (!written) return Err(std::move(written.error()));
  return {};
}

void Core::abandon(const Uuid& id) {
  Result<std::optional<std::vector<Snapshot>>> dropped = carry_out_drops(
      drop_target(),
      [&](Manifest& draft) -> Result<std::vector<Uuid>> {
        const Snapshot* found = draft.find(id);
        if (found == nullptr || found->finalized) return std::vector<Uuid>{};
        RetentionInputs inputs;
        inputs.abandoned = {id};
        return ids_of(plan_retention(draft, inputs).drops);
      },
      save_unlink_budget);
  if (!dropped) {
    std::fprintf(stderr, "[Tarnwick] removing the abandoned snapshot %s failed: %s\n", id.to_string().c_str(),
                 dropped.error().display().c_str());
  } else if (*dropped && !(*dropped)->empty()) {
    std::fprintf(stderr,
                 "[Tarnwick] snapshot %s (step %llu) is abandoned: finalization gave up on it, so its record "
                 "and the packs of the ranks that saved are removed\n",
                 id.to_string().c_str(), static_cast<unsigned long long>((*dropped)->front().step));
  }
}

Result<void> Core::finalize_snapshot(const Uuid& id, std::chrono::nanoseconds wait) {
  TRY_VOID(only_on_rank_zero("finalize_snapshot"));
  const std::optional<std::uint32_t> recorded_size = catalogue->read([&](const Manifest& manifest) {
    const Snapshot* found = manifest.find(id);
    return found ? std::optional(world_size_of(*found, config.world_size)) : std::nullopt;
  });
  if (!recorded_size) return Err(no_snapshot(id));
  const std::uint32_t world_size = *recorded_size;
  const auto started = std::chrono::steady_clock::now();
  Result<std::vector<std::string>> keys = storage->list(snapshot_directory(id));
  // Waiting only lists the directory: descriptors are read once, below.
  for (auto pause = std::chrono::milliseconds(5); keys && wait.count() > 0;
       pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    if (ranks_landed(*keys, world_size).size() >= world_size) break;
    const auto left = wait - (std::chrono::steady_clock::now() - started);
    if (left <= std::chrono::nanoseconds::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, left));
    keys = storage->list(snapshot_directory(id));
  }
  if (!keys) {
    if (keys.error().kind() != TarnwickError::Kind::CheckpointNotFound) return Err(keys.error());
    keys.emplace();
  }
  std::map<std::uint32_t, RankEntry> ranks;
  for (const std::string& key : *keys) {
    if (!key.ends_with(".pack")) continue;
    TRY(PackDescriptor descriptor, check_pack(*storage, key, id));
    ranks.insert_or_assign(descriptor.rank.rank, std::move(descriptor.rank));
  }
  if (ranks.size() < world_size) {
    std::string text = "Cannot finalize: only " + std::to_string(ranks.size()) + "/" +
                       std::to_string(world_size) + " ranks have saved";
    if (wait.count() > 0) {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%.1f",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      text += " after waiting " + std::string(waited) + "s; missing rank(s): " +
              missing_ranks(ranks, world_size);
    }
    if (wait.count() > 0) abandon(id);
    return Err(TarnwickError::invalid_config(std::move(text)));
  }
  TRY_VOID(check_piece_cover(ranks));

  TRY_VOID(carry_out_drops(
      drop_target(),
      [&](Manifest& draft) -> Result<std::vector<Uuid>> {
        const auto found = std::ranges::find(draft.snapshots, id, &Snapshot::id);
        if (found == draft.snapshots.end()) return Err(no_snapshot(id));
        // From here on no rank may replace a pack: its save_rank refuses
        // once the record is gone, before the manifest names the packs.
        TRY_VOID(storage->remove(snapshot_record_key(id)));
        Snapshot& snapshot = draft.snapshots[static_cast<std::size_t>(found - draft.snapshots.begin())];
        snapshot.ranks = std::move(ranks);
        snapshot.finalized = true;
        // Rank 0 finalizes in order: what was created before and is still
        // unfinalized, no rank will complete.
        RetentionInputs inputs;
        for (const Snapshot& s : draft.snapshots) {
          if (s.id == id) break;
          if (!s.finalized) inputs.abandoned.insert(s.id);
        }
        return ids_of(plan_for_store(draft, *storage, *inflight, std::move(inputs)).drops);
      },
      save_unlink_budget));
  pending_deletes->push(snapshot_record_key(id));
  if (merger) merger->notify();
  if (syncer) syncer->notify_save();
  return {};
}

}  // namespace tarnwick
