#include "merger/unlink.h"

#include <cstdio>

#include "format/pack.h"
#include "format/store_keys.h"

namespace tarnwick {

void unlink_snapshots(StorageBackend& storage, SharedManifest& catalogue, PendingDeletes& pending,
                      InFlight& inflight, const std::vector<Snapshot>& snapshots,
                      std::chrono::nanoseconds budget, SetAsideFiles* set_aside) {
  if (snapshots.empty()) return;
  std::vector<Uuid> ids;
  ids.reserve(snapshots.size());
  for (const Snapshot& s : snapshots) ids.push_back(s.id);

  const auto deadline = std::chrono::steady_clock::now() + budget;
  if (!inflight.wait_unpinned(ids, deadline)) {
    std::fprintf(stderr,
                 "[Tarnwick] %zu dropped snapshot(s) are still being read after %llds; leaving "
                 "their files rather than unlinking under the reader\n",
                 snapshots.size(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(budget).count()));
    return;
  }

  std::vector<Uuid> gone;
  for (const Snapshot& s : snapshots) {
    bool removed = true;
    const auto remove = [&](const std::string& key) {
      // A record never deletes what it does not own, whatever it names.
      if (!owns_key(s.id, key)) {
        std::fprintf(stderr, "[Tarnwick] Not deleting '%s': it is not a file of snapshot %s\n",
                     printable_key(key).c_str(), s.id.to_string().c_str());
        return;
      }
      if (set_aside) {
        Result<std::optional<std::string>> aside = storage.set_aside(key);
        if (aside && *aside) set_aside->add(std::move(**aside));
        removed = aside.has_value() && removed;
      } else {
        removed = storage.remove(key).has_value() && removed;
      }
      pending.push(key);
    };
    // An unfinalized snapshot records no packs: every rank's lies in its
    // directory. Its record goes first, so that a rank still writing fails
    // rather than commits.
    if (!s.finalized && s.ranks.empty()) {
      (void)storage.remove(snapshot_record_key(s.id));
      for (const std::string& key : storage.list(snapshot_directory(s.id)).value_or(std::vector<std::string>{})) {
        if (key.ends_with(".pack")) {
          remove(key);
        } else if (storage.temp_file_state(key) == TempFileState::Dead) {
          // A rank killed while it wrote its pack left this; it goes with
          // the directory instead of keeping it until the next start-up.
          (void)storage.remove(key);
        }
      }
    }
    for (const auto& [rank, entry] : s.ranks) {
      if (entry.pack_file) remove(*entry.pack_file);
      for (const TensorEntry& record : entry.tensors) {
        if (record.filename) remove(*record.filename);
      }
    }
    // Left by a finalization killed before it removed it. Not queued for
    // the bucket: a sync drops what no listed snapshot owns.
    (void)storage.remove(snapshot_record_key(s.id));
    (void)storage.remove_dir(snapshot_directory(s.id));
    if (removed) gone.push_back(s.id);
  }
  catalogue.forget_dropped(gone);
}

Result<std::optional<std::vector<Snapshot>>> carry_out_drops(const DropTarget& target, const DropChange& change,
                                                             std::chrono::nanoseconds budget,
                                                             std::optional<std::uint64_t> seen,
                                                             SetAsideFiles* set_aside) {
  std::vector<Snapshot> dropped;
  const SharedManifest::Change edit = [&](Manifest& draft) -> Result<void> {
    TRY(const std::vector<Uuid> ids, change(draft));
    dropped = drop_snapshots(draft, ids);
    return {};
  };
  if (seen) {
    TRY(const bool edited, target.catalogue.edit_unless_replaced(*seen, target.storage, edit));
    if (!edited) return std::nullopt;
  } else {
    TRY_VOID(target.catalogue.edit(target.storage, edit));
  }
  unlink_snapshots(target.storage, target.catalogue, target.pending, target.inflight, dropped, budget, set_aside);
  return dropped;
}

}  // namespace tarnwick
