#include "state/shared_manifest.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <cstdio>

#include "format/manifest_json.h"
#include "format/store_keys.h"

namespace tarnwick {
namespace {
constexpr std::string_view kManifestKey = "manifest.json";
}  // namespace

Result<void> SharedManifest::persist(StorageBackend& storage) {
  std::unordered_map<Uuid, std::string> kept;
  Result<ManifestText> json = manifest_to_json(manifest, [&](const Snapshot& snapshot) -> const std::string* {
    if (!snapshot.finalized) return nullptr;
    if (const auto again = kept.find(snapshot.id); again != kept.end()) return &again->second;
    auto found = texts_.find(snapshot.id);
    if (found == texts_.end()) {
      Result<std::string> text = manifest_snapshot_json(snapshot);
      if (!text) return nullptr;  // written in place, where its error surfaces
      found = texts_.emplace(snapshot.id, std::move(*text)).first;
    }
    return &kept.insert_or_assign(snapshot.id, std::move(found->second)).first->second;
  });
  // Texts of snapshots that left the manifest go.
  texts_ = std::move(kept);
  if (!json) return Err(std::move(json.error()));
  const std::vector<ByteSpan> parts = json->parts();
  return storage.put_parts(kManifestKey, parts);
}

void SharedManifest::replace(Manifest read) {
  if (read.store_id.empty()) read.store_id = std::move(manifest.store_id);
  manifest = std::move(read);
  texts_.clear();
}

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

Result<Manifest> manifest_from_stored(ByteSpan stored, std::string_view whose) {
  std::size_t size = stored.size();
  while (size > 0 && stored[size - 1] == 0) --size;
  TRY(Manifest manifest, manifest_from_json(stored.first(size)));
  std::erase_if(manifest.snapshots, [&](const Snapshot& snapshot) {
    const std::optional<std::string> key = foreign_key(snapshot);
    if (!key) return false;
    const std::string id = snapshot.id.to_string();
    std::fprintf(stderr,
                 "[Tarnwick] Snapshot %s (step %llu) in %.*s names '%s', which is not a file of its own "
                 "snapshots/%s/; it is left out\n",
                 id.c_str(), static_cast<unsigned long long>(snapshot.step), static_cast<int>(whose.size()),
                 whose.data(), printable_key(*key).c_str(), id.c_str());
    return true;
  });
  return manifest;
}

Result<std::optional<Manifest>> read_manifest(StorageBackend& storage, std::string_view whose) {
  Result<ReusedBytes> stored = storage.get(kManifestKey);
  if (!stored) {
    if (stored.error().kind() == TarnwickError::Kind::CheckpointNotFound) return std::nullopt;
    return Err(stored.error());
  }
  TRY(Manifest manifest, manifest_from_stored(*stored, whose));
  return manifest;
}

Result<void> write_manifest(StorageBackend& storage, const Manifest& manifest) {
  TRY(const std::string json, manifest_to_json(manifest));
  return storage.put(kManifestKey,
                     ByteSpan(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace tarnwick
