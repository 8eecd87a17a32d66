#pragma once
// The catalogue of one store as its threads share it (the caller's, the
// saver, the merger, the syncer): the manifest behind its lock, and the
// manifest.json object it is read from and written to.
//
// Lock order: this lock first, then the InFlight registry's.

#include <mutex>
#include <optional>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"
#include "storage/storage.h"

namespace tarnwick {

class SharedManifest {
 public:
  explicit SharedManifest(Manifest manifest) : manifest(std::move(manifest)) {}

  std::mutex mutex;
  Manifest manifest;  // guarded by mutex

  // Records that snapshots left the catalogue while their files stay; call
  // before the manifest that drops them is written. mutex held.
  void mark_dropped(const std::vector<Snapshot>& dropped);
  // Takes ids off the dropped list once their files are gone; the next
  // manifest write records it. Takes mutex.
  void forget_dropped(const std::vector<Uuid>& ids);
};

// The store's manifest.json; none when the store has none yet. The local
// store pads objects with zeros, which are dropped before parsing.
Result<std::optional<Manifest>> read_manifest(StorageBackend& storage);

// Replaces manifest.json atomically with the pretty JSON of manifest.
Result<void> write_manifest(StorageBackend& storage, const Manifest& manifest);

}  // namespace tarnwick
