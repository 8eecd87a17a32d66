#include "coordinator/core.h"

#include "coordinator/retention.h"

namespace tarnwick {

Result<Manifest> open_manifest(StorageBackend& storage, const CoordinatorConfig& config) {
  TRY(std::optional<Manifest> stored, read_manifest(storage));
  if (stored) return std::move(*stored);
  Manifest manifest;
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
      pending_deletes(std::make_shared<PendingDeletes>(config.remote != nullptr)),
      catalogue(std::make_shared<SharedManifest>(std::move(manifest_in))) {}

std::vector<Snapshot> drop_by_retention(Manifest& draft) {
  std::vector<Snapshot> removed = trim_by_retention(draft);
  mark_dropped(draft, removed);
  return removed;
}

Result<Uuid> Core::latest_finalized() {
  const Manifest manifest = catalogue->current().manifest;
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (it->finalized) return it->id;
  }
  return Err(TarnwickError::checkpoint_not_found("No finalized snapshots"));
}

std::vector<SnapshotInfo> Core::list_snapshots() {
  const Manifest manifest = catalogue->current().manifest;
  std::vector<SnapshotInfo> infos;
  for (const Snapshot& snapshot : manifest.snapshots) {
    if (!snapshot.finalized) continue;
    SnapshotInfo info{.step = snapshot.step,
                      .id = snapshot.id,
                      .is_delta = snapshot.base_snapshot_id.has_value(),
                      .ranks = snapshot.ranks.size(),
                      .metadata = snapshot.metadata};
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
