#pragma once
// The catalogue of one store as its threads share it (the caller's, the
// saver, the merger, the syncer): the manifest behind its lock, and the
// manifest.json object it is read from and written to.
//
// It is the one editor of the snapshot list. An edit works on a copy of the
// manifest (the snapshot records are shared, so the copy is cheap), writes
// the copy as manifest.json and makes it the catalogue only when the write
// succeeded: a failed edit leaves nothing to roll back. A restore or a
// reload replaces the whole catalogue and bumps its generation; an edit
// that was decided on an older generation (a merge that folded what it
// read there) stands down instead of editing a list it never saw.
//
// Lock order: this lock first, then the InFlight registry's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"
#include "storage/storage.h"

namespace tarnwick {

class SharedManifest {
 public:
  explicit SharedManifest(Manifest manifest) : manifest_(std::move(manifest)) {}

  // The manifest and the generation it belongs to, read together.
  struct View {
    Manifest manifest;
    std::uint64_t generation = 0;
  };

  // A copy of the manifest; its records are shared with the catalogue.
  View current() const;

  // Runs look(manifest) or look(manifest, generation) under the lock, for
  // decisions that must hold while something else is taken under it (a pin,
  // a claim). look must not call back into the catalogue.
  template <class Fn>
  auto read(Fn&& look) const {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_invocable_v<Fn, const Manifest&, std::uint64_t>) {
      return look(std::as_const(manifest_), generation_);
    } else {
      return look(std::as_const(manifest_));
    }
  }

  // The change an edit makes to its copy; an error leaves the catalogue and
  // manifest.json as they were.
  using Change = std::function<Result<void>(Manifest&)>;

  // Applies change to a copy of the manifest, writes the copy as
  // manifest.json and only then makes it the catalogue.
  Result<void> edit(StorageBackend& storage, const Change& change);
  // The same, unless the catalogue was replaced since generation `seen`:
  // then nothing is changed and the answer is false.
  Result<bool> edit_unless_replaced(std::uint64_t seen, StorageBackend& storage, const Change& change);

  // Replaces the whole manifest (read back from the store, or restored).
  // Bumps the generation unless the new manifest equals the current one. A
  // manifest without a store_id keeps the catalogue's.
  void replace(Manifest read);
  // An edit that replaces the catalogue (a restore): change makes the new
  // manifest from the current one, which is written, swapped in, and bumps
  // the generation, all under the lock.
  Result<void> replace_by(StorageBackend& storage, const Change& change);

  // Takes ids off the dropped list once their files are gone. Not written
  // by itself: the next manifest write records it.
  void forget_dropped(const std::vector<Uuid>& ids);

 private:
  // Both mutex_ held.
  Result<void> apply(StorageBackend& storage, const Change& change);
  Result<void> persist(StorageBackend& storage, const Manifest& draft);

  mutable std::mutex mutex_;
  Manifest manifest_;            // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_; bumped by replace
  // The manifest text of finalized snapshot records, kept from one write to
  // the next: with thousands of tensors per snapshot, writing them all again
  // made every save slower than the last. Keyed by the record itself, so a
  // record that changes (a new record) is written afresh. Guarded by mutex_.
  struct Text {
    std::shared_ptr<const Snapshot> record;
    std::string json;
  };
  std::unordered_map<const Snapshot*, Text> texts_;
};

// Records that snapshots left the catalogue while their files stay; an edit
// calls it on its copy before that copy is written.
void mark_dropped(Manifest& manifest, const std::vector<Snapshot>& dropped);
// Takes the records with ids out of an edit's copy and marks them dropped;
// returns them in list order.
std::vector<Snapshot> drop_snapshots(Manifest& draft, const std::vector<Uuid>& ids);

// The store's manifest.json; none when the store has none yet. The local
// store pads objects with zeros, which are dropped before parsing. A record
// that names a file outside its own snapshot directory (see
// format/store_keys.h) is left out, with a line on standard error naming
// whose manifest it was in.
Result<std::optional<Manifest>> read_manifest(StorageBackend& storage,
                                              std::string_view whose = "the store's manifest");

// The same from the bytes of a manifest.json.
Result<Manifest> manifest_from_stored(ByteSpan stored, std::string_view whose);

// Replaces manifest.json atomically with the JSON of manifest.
Result<void> write_manifest(StorageBackend& storage, const Manifest& manifest);

}  // namespace tarnwick
