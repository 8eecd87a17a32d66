#include "state/shared_manifest.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "format/manifest_json.h"

namespace tarnwick {
namespace {
constexpr std::string_view kManifestKey = "manifest.json";
}  // namespace

void SharedManifest::mark_dropped(const std::vector<Snapshot>& dropped) {
  for (const Snapshot& snapshot : dropped) {
    if (std::ranges::find(manifest.dropped_snapshots, snapshot.id) == manifest.dropped_snapshots.end()) {
      manifest.dropped_snapshots.push_back(snapshot.id);
    }
  }
}

void SharedManifest::forget_dropped(const std::vector<Uuid>& ids) {
  std::lock_guard lock(mutex);
  std::erase_if(manifest.dropped_snapshots,
                [&](const Uuid& id) { return std::ranges::find(ids, id) != ids.end(); });
}

Result<std::optional<Manifest>> read_manifest(StorageBackend& storage) {
  Result<ReusedBytes> stored = storage.get(kManifestKey);
  if (!stored) {
    if (stored.error().kind() == TarnwickError::Kind::CheckpointNotFound) return std::nullopt;
    return Err(stored.error());
  }
  std::size_t size = stored->size();
  while (size > 0 && (*stored)[size - 1] == 0) --size;
  TRY(Manifest manifest, manifest_from_json(ByteSpan(stored->data(), size)));
  return manifest;
}

Result<void> write_manifest(StorageBackend& storage, const Manifest& manifest) {
  TRY(const std::string json, manifest_to_json(manifest));
  return storage.put(kManifestKey,
                     ByteSpan(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace tarnwick
