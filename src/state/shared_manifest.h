#pragma once
// The catalogue of one store as its threads share it (the caller's, the
// saver, the merger, the syncer): the manifest behind its lock, and the
// manifest.json object it is read from and written to.
//
// Lock order: this lock first, then the InFlight registry's.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

  // Writes manifest as manifest.json. The text of each finalized snapshot
  // is kept from one write to the next: with thousands of tensors per
  // snapshot, writing them all again made every save slower than the last.
  // mutex held.
  Result<void> persist(StorageBackend& storage);
  // A finalized snapshot is about to change in place (finalized again): its
  // text is written afresh. mutex held.
  void forget_text(const Uuid& id) { texts_.erase(id); }
  // Replaces the whole manifest (read back from the store). mutex held.
  void replace(Manifest read);

  // Records that snapshots left the catalogue while their files stay; call
  // before the manifest that drops them is written. mutex held.
  void mark_dropped(const std::vector<Snapshot>& dropped);
  // Takes ids off the dropped list once their files are gone; the next
  // manifest write records it. Takes mutex.
  void forget_dropped(const std::vector<Uuid>& ids);

 private:
  // The manifest text of finalized snapshots, which change only through
  // forget_text or replace. Guarded by mutex.
  std::unordered_map<Uuid, std::string> texts_;
};

// The store's manifest.json; none when the store has none yet. The local
// store pads objects with zeros, which are dropped before parsing.
Result<std::optional<Manifest>> read_manifest(StorageBackend& storage);

// Replaces manifest.json atomically with the JSON of manifest.
Result<void> write_manifest(StorageBackend& storage, const Manifest& manifest);

}  // namespace tarnwick
