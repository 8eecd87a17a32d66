// Multi-rank snapshots. The ranks share the store directory and meet only
// through it; no lock spans processes.
// 1. Rank 0 creates the snapshot: it chooses the base as a single-rank save
//    would and records the snapshot unfinalized, with no ranks.
// 2. Every rank re-reads the manifest, pins the base and writes its own
//    pack, whose descriptor carries its complete RankEntry. The manifest is
//    not touched.
// 3. Once every rank is done, rank 0 re-reads the manifest, reads each
//    pack's descriptor, records the ranks, marks the snapshot finalized and
//    applies retention, then unlinks what retention dropped.
// A rank killed in 2 leaves the snapshot unfinalized: it is never listed,
// loaded or counted, and finalizing it fails until every rank has saved.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "coordinator/base_choice.h"
#include "coordinator/core.h"
#include "format/pack.h"
#include "format/timestamp.h"
#include "merger/unlink.h"
#include "runtime/pool.h"
#include "state/pack_io.h"

namespace tarnwick {
namespace {

TarnwickError no_snapshot(const Uuid& id) {
  return TarnwickError::checkpoint_not_found("Snapshot " + id.to_string());
}

// The index of the record with id, if the manifest lists it.
std::optional<std::size_t> find(const Manifest& manifest, const Uuid& id) {
  const auto found = std::ranges::find(manifest.snapshots, id, &Snapshot::id);
  if (found == manifest.snapshots.end()) return std::nullopt;
  return static_cast<std::size_t>(found - manifest.snapshots.begin());
}

}  // namespace

Result<Uuid> Core::create_snapshot(std::uint64_t step, Metadata metadata) {
  TRY(const Uuid id, Uuid::new_v4());
  Snapshot snapshot{.id = id,
                    .step = step,
                    .created_at = {},
                    .ranks = {},
                    .base_snapshot_id = std::nullopt,
                    .metadata = std::move(metadata),
                    .compression = config.compression,
                    .finalized = false};
  catalogue->read([&](const Manifest& manifest) {
    if (const Snapshot* base = choose_base(manifest, step, *inflight)) snapshot.base_snapshot_id = base->id;
  });
  snapshot.created_at = now_utc();
  TRY_VOID(catalogue->edit(*storage, [&](Manifest& draft) -> Result<void> {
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

Result<void> Core::save_rank(const Uuid& id, std::vector<TensorData> tensors) {
  TRY_VOID(reload_manifest());
  Snapshot snapshot;
  std::optional<Snapshot> base;
  std::optional<PinGuard> base_pin;
  const bool listed = catalogue->read([&](const Manifest& manifest) {
    const std::optional<std::size_t> found = find(manifest, id);
    if (!found) return false;
    snapshot = manifest.snapshots[*found];
    if (snapshot.base_snapshot_id) {
      if (const std::optional<std::size_t> recorded = find(manifest, *snapshot.base_snapshot_id)) {
        base = manifest.snapshots[*recorded];
        base_pin.emplace(inflight->pin({base->id}));
      }
    }
    return true;
  });
  if (!listed) return Err(no_snapshot(id));
  // Without its base (retention dropped it meanwhile) the rank stores every
  // tensor in full; the descriptor then names no base either.
  // The entry travels in the pack's descriptor; finalization reads it there.
  Result<RankEntry> written = run_in_pool([&] {
    return save_rank_tensors(id, snapshot_directory(id), base, std::move(tensors), snapshot.metadata,
                             snapshot.step, snapshot.created_at);
  });
  if (!written) return Err(std::move(written.error()));
  return {};
}

Result<void> Core::finalize_snapshot(const Uuid& id) {
  TRY_VOID(reload_manifest());
  Result<std::vector<std::string>> keys = storage->list(snapshot_directory(id));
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

  std::vector<Snapshot> dropped;
  TRY_VOID(catalogue->edit(*storage, [&](Manifest& draft) -> Result<void> {
    const std::optional<std::size_t> found = find(draft, id);
    if (!found) return Err(no_snapshot(id));
    if (ranks.size() < config.world_size) {
      return Err(TarnwickError::invalid_config("Cannot finalize: only " + std::to_string(ranks.size()) +
                                               "/" + std::to_string(config.world_size) +
                                               " ranks have saved"));
    }
    Snapshot& snapshot = draft.snapshots[*found];
    snapshot.ranks = std::move(ranks);
    snapshot.finalized = true;
    dropped = drop_by_retention(draft);
    return {};
  }));
  unlink_snapshots(*storage, *catalogue, *pending_deletes, *inflight, dropped, save_unlink_budget);
  if (merger) merger->notify();
  if (syncer) syncer->notify_save();
  return {};
}

}  // namespace tarnwick
