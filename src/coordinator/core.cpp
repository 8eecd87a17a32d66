#include "coordinator/core.h"

#include "coordinator/retention.h"

namespace tarnwick {

Result<Manifest> open_manifest(StorageBackend& storage, const CoordinatorConfig& config) {
  TRY(std::optional<Manifest> stored, read_manifest(storage));
  // A store of an older version gets its identity here and keeps it from
  // its next manifest write on; only rank 0 draws one, so that the ranks
  // of one store cannot draw two.
  const bool wants_id = config.rank == 0 && (!stored || stored->store_id.empty());
  std::string store_id;
  if (wants_id) {
    TRY(const Uuid drawn, Uuid::new_v4());
    store_id = drawn.to_string();
  }
  if (stored) {
    if (wants_id) stored->store_id = std::move(store_id);
    // A store opened at another world size: its snapshots keep theirs,
    // written into records that do not say it yet.
    if (stored->world_size != config.world_size) {
      for (std::size_t i = 0; i < stored->snapshots.size(); ++i) {
        if (stored->snapshots[i].world_size) continue;
        stored->snapshots[i].world_size = world_size_of(stored->snapshots[i], stored->world_size);
      }
      stored->world_size = config.world_size;
    }
    return std::move(*stored);
  }
  Manifest manifest;
  manifest.store_id = std::move(store_id);
  manifest.format_version = kManifestFormatVersion;
  manifest.world_size = config.world_size;
  manifest.retention = config.retention;
  manifest.lineage = config.lineage;
  return manifest;
}

Core::Core(CoordinatorConfig config_in, std::shared_ptr<StorageBackend> storage_in,
           Manifest manifest_in)
    : config(std::move(config_in)),
      storage(std::move(storage_in)),
      // The syncer deletes from the bucket what its manifest no longer
      // names, found by listing: nothing needs queueing for it.
      pending_deletes(std::make_shared<PendingDeletes>(false)),
      catalogue(std::make_shared<SharedManifest>(std::move(manifest_in))) {}

Result<Uuid> Core::latest_finalized() {
  const Manifest manifest = catalogue->current().manifest;
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (it->finalized) return it->id;
  }
  return Err(TarnwickError::checkpoint_not_found("No finalized snapshots"));
}

std::vector<SnapshotInfo> Core::list_snapshots() {
  const Manifest manifest = catalogue->current().manifest;
  const std::unordered_set<Uuid> lineage = rollback_lineage(manifest);
  std::vector<SnapshotInfo> infos;
  for (const Snapshot& snapshot : manifest.snapshots) {
    if (!snapshot.finalized) continue;
    SnapshotInfo info{.step = snapshot.step,
                      .id = snapshot.id,
                      .is_delta = snapshot.base_snapshot_id.has_value(),
                      .base_snapshot_id = snapshot.base_snapshot_id,
                      .created_at = snapshot.created_at,
                      .rollback_lineage = lineage.contains(snapshot.id),
                      .ranks = snapshot.ranks.size(),
                      .world_size = world_size_of(snapshot, manifest.world_size),
                      .metadata = snapshot.metadata,
                      .compression_level = snapshot.compression.is_zstd() ? snapshot.compression.level : 0};
    for (const auto& [rank, entry] : snapshot.ranks) {
      info.total_compressed += entry.total_compressed;
      info.total_raw += entry.total_raw;
      info.skipped_tensors += entry.skipped_count;
      info.delta_tensors += entry.delta_count;
      info.full_tensors += entry.full_count;
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

}  // namespace tarnwick
