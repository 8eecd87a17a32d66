// Restore from the bucket:
// 1. Read the bucket's manifest; one that does not read fails the restore
//    before anything local changes. Records naming files outside their own
//    snapshot directory are left out as it is read.
// 2. Refuse when the store holds snapshots that manifest does not name.
// 3. Pull the files it names that the store lacks, each written whole
//    under its final name (atomically, like any local write).
// 4. Check every pack of every snapshot (pulled or already here) as
//    finalization checks one; leave out snapshots that fail and those whose
//    base was left out, each with its reason.
// 5. Write the manifest locally, last, as saves do; then replace the
//    in-memory manifest in one step under its lock.
// A restore cut short before step 5 leaves the store's previous manifest
// and complete files beside it: a later restore skips what is there, and
// start-up adopts only packs that pass its own checks.

#include "sync/restore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/store_keys.h"
#include "format/uuid.h"
#include "runtime/verbose.h"
#include "state/pack_io.h"
#include "sync/remote_syncer.h"

namespace tarnwick {
namespace {

// "objects done/total, MiB" on standard error, once the restore has taken
// a few seconds and only when standard error is a terminal.
class Progress {
 public:
  void copied(std::size_t done, std::size_t total, std::uint64_t bytes) {
    bytes_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (!shown_ && now - started_ < std::chrono::seconds(2)) return;
    if (done != total && now - last_ < std::chrono::milliseconds(250)) return;
    if (!::isatty(STDERR_FILENO)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r[Tarnwick] restoring: %zu/%zu objects, %.1f MiB", done, total,
                 static_cast<double>(bytes_) / (1 << 20));
    std::fflush(stderr);
  }
  ~Progress() {
    if (shown_) std::fputc('\n', stderr);
  }

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t bytes_ = 0;
  bool shown_ = false;
};

// Whether the pack describes the rank the manifest records: the same
// payloads at the same places with the same sizes and hashes.
bool describes(const RankEntry& described, const RankEntry& recorded) {
  if (described.rank != recorded.rank || described.tensors.size() != recorded.tensors.size() ||
      described.total_compressed != recorded.total_compressed || described.total_raw != recorded.total_raw) {
    return false;
  }
  for (std::size_t i = 0; i < recorded.tensors.size(); ++i) {
    const TensorEntry& a = described.tensors[i];
    const TensorEntry& b = recorded.tensors[i];
    if (a.name != b.name || a.storage != b.storage || a.offset != b.offset ||
        a.compressed_size != b.compressed_size || a.raw_size != b.raw_size ||
        a.hash_compressed != b.hash_compressed) {
      return false;
    }
  }
  return true;
}

// Why the snapshot's files in the local store do not hold what its record
// says, or none when they do. The local store failing to read them is an
// error of the restore, not a fault of the bucket's files.
Result<std::optional<std::string>> fault_of(StorageBackend& local, const Snapshot& snapshot,
                                            const std::unordered_set<std::string>& absent) {
  for (const auto& [number, rank] : snapshot.ranks) {
    if (rank.pack_file) {
      if (absent.contains(*rank.pack_file)) return *rank.pack_file + " is not in the bucket";
      Result<PackDescriptor> descriptor = check_pack(local, *rank.pack_file, snapshot.id);
      if (!descriptor && descriptor.error().kind() == TarnwickError::Kind::Io) return Err(descriptor.error());
      if (!descriptor) return descriptor.error().display();
      if (descriptor->step != snapshot.step || descriptor->base_snapshot_id != snapshot.base_snapshot_id ||
          !describes(descriptor->rank, rank)) {
        return *rank.pack_file + " does not hold the records the manifest names for rank " +
               std::to_string(number);
      }
    }
    for (const TensorEntry& tensor : rank.tensors) {
      if (!tensor.filename) continue;
      TRY(const bool here, local.exists(*tensor.filename));
      if (!here) return *tensor.filename + " is not in the bucket";
    }
  }
  return std::optional<std::string>();
}

void report_left_out(const Snapshot& snapshot, const std::string& reason) {
  std::fprintf(stderr, "[Tarnwick] Snapshot %s (step %llu) of the bucket's manifest is left out: %s\n",
               snapshot.id.to_string().c_str(), static_cast<unsigned long long>(snapshot.step), reason.c_str());
}

// The snapshots of here the bucket's manifest does not name: restoring
// over them would hide them.
Result<void> refuse_to_hide(const Manifest& here, const Manifest& bucket) {
  std::unordered_set<Uuid> named;
  for (const Snapshot& snapshot : bucket.snapshots) named.insert(snapshot.id);
  std::size_t unnamed = 0;
  std::uint64_t newest = 0;
  for (const Snapshot& snapshot : here.snapshots) {
    if (named.contains(snapshot.id)) continue;
    ++unnamed;
    newest = std::max(newest, snapshot.step);
  }
  if (unnamed == 0) return {};
  return Err(TarnwickError::invalid_config(
      "restore_from_remote: this store holds " + std::to_string(unnamed) +
      " snapshot(s) the bucket's manifest does not name (the newest at step " + std::to_string(newest) +
      "); restoring would hide them. To keep them, mirror them first (sync_now); to continue from the "
      "bucket, restore into an empty store directory"));
}

}  // namespace

Result<bool> restore_from_remote(StorageBackend& local, StorageBackend& remote, SharedManifest& catalogue) {
  Result<std::optional<Manifest>> read = read_manifest(remote, "the bucket's manifest");
  if (!read) {
    if (read.error().kind() != TarnwickError::Kind::Serialization) return Err(std::move(read.error()));
    return Err(TarnwickError::serialization("the bucket's manifest.json does not read: " + read.error().text()));
  }
  // Nothing came: a prefix with no manifest (a typo, another run's) must
  // not pass for a restore of whatever the store already held.
  if (!*read) return false;
  Manifest manifest = std::move(**read);
  TRY_VOID(catalogue.read([&](const Manifest& here) { return refuse_to_hide(here, manifest); }));

  std::vector<std::string> wanted;
  for (std::string& key : keys_named_by(manifest)) {
    Result<bool> here = local.exists(key);
    if (!here || !*here) wanted.push_back(std::move(key));
  }
  std::vector<std::string> not_in_bucket;
  {
    Progress progress;
    TRY(not_in_bucket, copy_objects(remote, local, wanted, [&](std::size_t done, std::size_t total, std::uint64_t bytes) {
      progress.copied(done, total, bytes);
    }));
  }
  if (const std::size_t copied = wanted.size() - not_in_bucket.size(); copied > 0 && verbose_logging()) {
    std::fprintf(stderr, "[Tarnwick sync] Copied %zu files, skipped %zu (prefix: '')\n", copied,
                 keys_named_by(manifest).size() - wanted.size());
  }

  // In manifest order a base comes before what refers to it; a snapshot
  // whose base is left out cannot be loaded either.
  const std::unordered_set<std::string> absent(not_in_bucket.begin(), not_in_bucket.end());
  std::unordered_set<Uuid> kept;
  std::vector<Uuid> left_out;
  SnapshotList checked;
  for (auto it = manifest.snapshots.begin(); it != manifest.snapshots.end(); ++it) {
    const Snapshot& snapshot = *it;
    TRY(std::optional<std::string> fault, fault_of(local, snapshot, absent));
    if (!fault && snapshot.base_snapshot_id && !kept.contains(*snapshot.base_snapshot_id)) {
      fault = "its base " + snapshot.base_snapshot_id->to_string() + " is not restored";
    }
    if (fault) {
      report_left_out(snapshot, *fault);
      left_out.push_back(snapshot.id);
      continue;
    }
    kept.insert(snapshot.id);
    checked.push_back(it.record());
  }
  manifest.snapshots = std::move(checked);
  if (!left_out.empty()) {
    std::fprintf(stderr,
                 "[Tarnwick] %zu snapshot(s) named by the remote manifest did not "
                 "arrive with it and were left out; resuming from what did.\n",
                 left_out.size());
  }

  // Checked, written and swapped in under the catalogue's lock: a save of
  // another thread may have landed meanwhile, and a merge decided on the
  // catalogue being replaced stands down.
  TRY_VOID(catalogue.replace_by(local, [&](Manifest& draft) -> Result<void> {
    TRY_VOID(refuse_to_hide(draft, manifest));
    // What this store had dropped, and what was left out here, is deleted
    // at start-up rather than taken for a crash's leftovers.
    for (const std::vector<Uuid>* ids : {&draft.dropped_snapshots, &left_out}) {
      for (const Uuid& id : *ids) {
        if (!kept.contains(id) && std::ranges::find(manifest.dropped_snapshots, id) == manifest.dropped_snapshots.end()) {
          manifest.dropped_snapshots.push_back(id);
        }
      }
    }
    if (manifest.store_id.empty()) manifest.store_id = draft.store_id;
    draft = std::move(manifest);
    return {};
  }));
  return !kept.empty();
}

}  // namespace tarnwick
