// Crash recovery. A save writes its packs first and names the snapshot in
// the manifest last, so a process killed in between leaves a directory
// "snapshots/<id>/" that the manifest does not know. A snapshot that left
// the manifest is listed as dropped until its files are gone, so its
// directory is never taken for such a leftover. At start-up, on rank 0:
// 1. List "snapshots" and group the files of every directory named by a
//    UUID the manifest does not know: the orphans. Those of dropped
//    snapshots are set apart.
// 2. Rebuild each orphan from its packs: every ".pack" must carry a valid
//    header and a descriptor naming the directory exactly, ranks 0 to
//    world_size - 1 must each have a pack, and every stored payload must
//    hash to its record. Any failure discards the orphan.
// 3. In step order, adopt each rebuilt snapshot whose base (if any) is in
//    the manifest by then; discard the others.
// 4. Delete the discarded orphans' files and directories, then those of
//    dropped snapshots; a dropped snapshot leaves the list once its files
//    are gone (or were gone already).
// 5. Delete the temporary files interrupted writes (and forced merges)
//    left, in the root and under "snapshots": they never hold a complete
//    object. Only those whose writer is gone go, as the store tells (see
//    StorageBackend::temp_file_state): other ranks, and other processes
//    opening the store, may be writing right now, and a directory holding
//    a live writer's file is left out of 1-4 entirely.
// 6. Remove the empty directories under "snapshots" that no record names
//    (a process killed before its first byte); a writer that loses its
//    directory to this makes it again.
// 7. If anything was adopted or the dropped list changed, sort the manifest
//    by step and write it.

#include "coordinator/recovery.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "encoding/hash.h"
#include "format/pack.h"
#include "runtime/pool.h"
#include "state/pack_io.h"
#include "state/shared_manifest.h"
#include "format/store_keys.h"

namespace tarnwick {
namespace {

constexpr std::string_view kSnapshotsPrefix = "snapshots/";

// A snapshot directory the manifest does not name, with every file under
// it in listing order.
struct Orphan {
  std::string name;
  std::vector<std::string> keys;
};

struct Rebuilt {
  Snapshot snapshot;
  const Orphan* orphan;
};

void log_line(const std::string& text) { std::fprintf(stderr, "[Tarnwick] %s\n", text.c_str()); }

// Groups the listed files by their directory below "snapshots/", keeping
// only directories named by a UUID the manifest does not know. Files lying
// directly in "snapshots/" belong to no snapshot and are left alone.
std::vector<Orphan> find_orphans(const std::vector<std::string>& keys, const Manifest& manifest) {
  std::unordered_set<std::string> known;
  for (const Snapshot& snapshot : manifest.snapshots) known.insert(snapshot.id.to_string());
  std::vector<Orphan> orphans;
  // Directory name -> its index in orphans, or kNotAnOrphan.
  constexpr std::size_t kNotAnOrphan = SIZE_MAX;
  std::unordered_map<std::string, std::size_t> index;
  for (const std::string& key : keys) {
    if (snapshot_directory_of(key).empty()) continue;
    std::string name(snapshot_directory_of(key));
    if (known.contains(name)) continue;
    auto [it, inserted] = index.try_emplace(name, kNotAnOrphan);
    if (inserted && Uuid::parse(name)) {
      it->second = orphans.size();
      orphans.push_back(Orphan{.name = std::move(name), .keys = {}});
    }
    if (it->second != kNotAnOrphan) orphans[it->second].keys.push_back(key);
  }
  return orphans;
}

// Reads the stored bytes of one record and checks their length and hash.
Result<void> verify_payload(StorageBackend& storage, const RankEntry& rank, const TensorEntry& tensor) {
  ReusedBytes stored;
  if (rank.pack_file) {
    TRY(stored, storage.get_range(*rank.pack_file, tensor.offset, tensor.compressed_size));
  } else if (tensor.filename) {
    TRY(stored, storage.get(*tensor.filename));
    // The store pads objects; the payload is the front of it.
    if (stored.size() > tensor.compressed_size) stored.resize(tensor.compressed_size);
  } else {
    return Err(TarnwickError::storage("'" + tensor.name + "' has neither a pack nor a file"));
  }
  if (stored.size() != tensor.compressed_size) {
    return Err(TarnwickError::storage("'" + tensor.name + "' is short: " + std::to_string(stored.size()) +
                                      " of " + std::to_string(tensor.compressed_size) + " bytes"));
  }
  std::string got = hash_hex(stored);
  if (got != *tensor.hash_compressed) {
    return Err(TarnwickError::integrity_check(*tensor.hash_compressed, std::move(got)));
  }
  return {};
}

// Every payload of every rank, read once and checked in parallel.
Result<void> verify_payloads(StorageBackend& storage, const Snapshot& snapshot) {
  struct Stored {
    const RankEntry* rank;
    const TensorEntry* tensor;
  };
  std::vector<Stored> payloads;
  for (const auto& [number, rank] : snapshot.ranks) {
    for (const TensorEntry& tensor : rank.tensors) {
      if (tensor.hash_compressed) payloads.push_back({&rank, &tensor});
    }
  }
  return parallel_for(payloads.size(), [&](std::size_t i) {
    return verify_payload(storage, *payloads[i].rank, *payloads[i].tensor);
  });
}

// The finalized snapshot an orphan's packs describe, or why they do not
// make a complete one.
Result<Snapshot> rebuild_snapshot(StorageBackend& storage, const Orphan& orphan) {
  TRY(const Uuid id, Uuid::parse(orphan.name));
  // Packs name their snapshot in the one text form; a directory spelled
  // otherwise was not written by a save.
  if (id.to_string() != orphan.name) {
    return Err(TarnwickError::storage("snapshots/" + orphan.name + " is not named in the hyphenated form"));
  }
  std::vector<PackDescriptor> descriptors;
  for (const std::string& key : orphan.keys) {
    if (!key.ends_with(".pack")) continue;
    TRY(PackDescriptor descriptor, check_pack(storage, key, id));
    descriptors.push_back(std::move(descriptor));
  }
  if (descriptors.empty()) return Err(TarnwickError::storage("snapshots/" + orphan.name + " holds no pack"));

  const PackDescriptor& first = descriptors.front();
  Snapshot snapshot = snapshot_of(first, /*finalized=*/true);
  const std::uint32_t world_size = first.world_size;
  for (PackDescriptor& descriptor : descriptors) {
    snapshot.ranks.insert_or_assign(descriptor.rank.rank, std::move(descriptor.rank));
  }
  // As many ranks as the world has is not enough: a stray rank number would
  // stand in for a missing one.
  if (snapshot.ranks.size() != world_size || snapshot.ranks.rbegin()->first >= world_size) {
    return Err(TarnwickError::storage("snapshots/" + orphan.name + " holds " +
                                      std::to_string(snapshot.ranks.size()) + " of " +
                                      std::to_string(world_size) + " ranks"));
  }
  TRY_VOID(verify_payloads(storage, snapshot));
  return snapshot;
}

// True when every file of the orphan is gone.
bool delete_orphan(StorageBackend& storage, const Orphan& orphan) {
  bool deleted = true;
  for (const std::string& key : orphan.keys) {
    if (Result<void> removed = storage.remove(key); !removed) {
      log_line("Could not delete orphaned " + key + ": " + removed.error().display());
      deleted = false;
    }
  }
  (void)storage.remove_dir(std::string(kSnapshotsPrefix) + orphan.name);
  return deleted;
}

// Deletes the files of dropped snapshots that are still in the store and
// keeps on the dropped list only those that could not be deleted; their
// keys join deleted_keys. True when the list changed.
bool delete_dropped(StorageBackend& storage, std::vector<Orphan>& orphans, Manifest& manifest,
                    std::unordered_set<std::string>& deleted_keys) {
  if (manifest.dropped_snapshots.empty()) return false;
  std::unordered_set<std::string> dropped;
  for (const Uuid& id : manifest.dropped_snapshots) dropped.insert(id.to_string());
  std::vector<Uuid> still_there;
  std::size_t deleted = 0;
  std::erase_if(orphans, [&](const Orphan& orphan) {
    if (!dropped.contains(orphan.name)) return false;
    deleted_keys.insert(orphan.keys.begin(), orphan.keys.end());
    if (delete_orphan(storage, orphan)) {
      ++deleted;
    } else {
      still_there.push_back(*Uuid::parse(orphan.name));
    }
    return true;
  });
  if (deleted > 0) {
    log_line("Deleted the files of " + std::to_string(deleted) +
             " snapshot(s) the manifest lists as dropped (an unlink cut short, or left out by a restore)");
  }
  const bool changed = still_there != manifest.dropped_snapshots;
  manifest.dropped_snapshots = std::move(still_there);
  return changed;
}

// Takes the temporary files of writers that may still be alive out of keys
// and returns the snapshot directories they lie in. Those of writers that
// are gone stay, to go with their directory or on their own.
std::unordered_set<std::string> take_out_live_writers(StorageBackend& storage, std::vector<std::string>& keys) {
  std::unordered_set<std::string> busy;
  std::erase_if(keys, [&](const std::string& key) {
    if (storage.temp_file_state(key) != TempFileState::Live) return false;
    busy.emplace(snapshot_directory_of(key));
    return true;
  });
  return busy;
}

// Removes the empty directories under "snapshots" that no record names;
// directories that hold anything stay (rmdir refuses them).
void remove_empty_directories(StorageBackend& storage, const Manifest& manifest) {
  Result<std::vector<std::string>> directories = storage.list_directories("snapshots");
  if (!directories) return;
  std::unordered_set<std::string> known;
  for (const Snapshot& snapshot : manifest.snapshots) known.insert(snapshot.id.to_string());
  std::size_t removed = 0;
  for (const std::string& directory : *directories) {
    const std::string name = directory.substr(directory.rfind('/') + 1);
    if (known.contains(name) || !Uuid::parse(name)) continue;
    (void)storage.remove_dir(directory);
    if (Result<bool> there = storage.exists(directory); there && !*there) ++removed;
  }
  if (removed > 0) {
    log_line("Removed " + std::to_string(removed) + " empty snapshot director" +
             (removed == 1 ? "y" : "ies") + " no record names");
  }
}

}  // namespace

void remove_dead_temp_files(StorageBackend& storage, const Manifest& manifest) {
  std::vector<std::string> keys = storage.list("snapshots").value_or(std::vector<std::string>{});
  // The manifest's own temporary files, and the bytes a forced merge set
  // aside, lie in the root.
  for (std::string& key : storage.list("").value_or(std::vector<std::string>{})) {
    if (key.find('/') == std::string::npos) keys.push_back(std::move(key));
  }
  std::size_t deleted = 0;
  for (const std::string& key : keys) {
    if (storage.temp_file_state(key) != TempFileState::Dead) continue;
    if (Result<void> removed = storage.remove(key); !removed) {
      log_line("Could not delete temporary file " + key + ": " + removed.error().display());
    } else {
      ++deleted;
    }
  }
  if (deleted > 0) {
    log_line("Deleted " + std::to_string(deleted) + " temporary file(s) left by interrupted writes");
  }
  remove_empty_directories(storage, manifest);
  storage.forget_gone_writers();
}

std::vector<std::string> recover_store(StorageBackend& storage, Manifest& manifest) {
  Result<std::vector<std::string>> keys = storage.list("snapshots");
  if (!keys) {
    log_line("Could not list snapshots: " + keys.error().display());
    return {};
  }
  const std::unordered_set<std::string> busy = take_out_live_writers(storage, *keys);
  std::vector<Orphan> orphans = find_orphans(*keys, manifest);
  // A live writer's directory is not a leftover: its snapshot is still
  // being written (by another process, for a manifest it will update).
  std::erase_if(orphans, [&](const Orphan& orphan) { return busy.contains(orphan.name); });
  // Keys already deleted with their directory.
  std::unordered_set<std::string> deleted_keys;
  const std::vector<Uuid> was_dropped = manifest.dropped_snapshots;
  const bool dropped_changed = delete_dropped(storage, orphans, manifest, deleted_keys);

  std::vector<Rebuilt> rebuilt;
  std::vector<const Orphan*> discards;
  for (const Orphan& orphan : orphans) {
    Result<Snapshot> snapshot = rebuild_snapshot(storage, orphan);
    if (snapshot) {
      rebuilt.push_back({std::move(*snapshot), &orphan});
    } else {
      discards.push_back(&orphan);
    }
  }

  // A delta is only as good as its base: in step order, each one needs its
  // base in the manifest, counting the snapshots adopted before it.
  std::ranges::stable_sort(rebuilt, {}, [](const Rebuilt& r) { return r.snapshot.step; });
  std::unordered_set<Uuid> present;
  for (const Snapshot& snapshot : manifest.snapshots) present.insert(snapshot.id);
  std::size_t recovered = 0;
  for (Rebuilt& candidate : rebuilt) {
    const std::optional<Uuid>& base = candidate.snapshot.base_snapshot_id;
    if (base && !present.contains(*base)) {
      discards.push_back(candidate.orphan);
      continue;
    }
    present.insert(candidate.snapshot.id);
    manifest.snapshots.push_back(std::move(candidate.snapshot));
    ++recovered;
  }

  for (const Orphan* orphan : discards) {
    delete_orphan(storage, *orphan);
    deleted_keys.insert(orphan->keys.begin(), orphan->keys.end());
  }
  if (recovered > 0) {
    manifest.snapshots.sort_by_step();
    log_line("Recovered " + std::to_string(recovered) +
             " complete checkpoint(s) found in the store but not in its manifest (written by a run killed "
             "before recording them, or pulled by a restore that did not finish)");
  }
  if (!discards.empty()) {
    log_line("Discarded " + std::to_string(discards.size()) +
             " incomplete snapshot(s) left by an interrupted run");
  }

  remove_dead_temp_files(storage, manifest);

  if (recovered > 0 || dropped_changed) {
    // On failure the adopted snapshots stay in memory and go out with the
    // next manifest write; a crash before then simply recovers them again.
    if (Result<void> written = write_manifest(storage, manifest); !written) {
      log_line((recovered > 0 ? "Could not persist recovered snapshots: "
                              : "Could not persist the manifest after deleting dropped snapshots: ") +
               written.error().display());
    }
  }

  // What the bucket may still hold: the files deleted here (a periodic
  // sync may have copied an orphan), and the packs of every snapshot taken
  // off the dropped list, whose files an earlier run may have deleted
  // without living to tell the bucket.
  std::vector<std::string> gone(deleted_keys.begin(), deleted_keys.end());
  for (const Uuid& id : was_dropped) {
    if (std::ranges::find(manifest.dropped_snapshots, id) != manifest.dropped_snapshots.end()) continue;
    for (std::uint32_t rank = 0; rank < manifest.world_size; ++rank) {
      if (std::string key = pack_key(id, rank); !deleted_keys.contains(key)) gone.push_back(std::move(key));
    }
  }
  std::ranges::sort(gone);
  return gone;
}

}  // namespace tarnwick
