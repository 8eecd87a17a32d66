#pragma once
// The mirror of the store in a bucket, kept by one thread,
// "tarnwick-remote-sync", fed by an unbounded queue. Every
// sync_every_n_saves saves it copies the packs the bucket does not have yet
// and then the manifest, and deletes from the bucket what unlinking removed
// locally. sync_all (the manager's sync_now) copies everything and reports.
// Saves never wait for it: they only count and enqueue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>

#include "format/error.h"
#include "format/manifest.h"
#include "runtime/channel.h"
#include "state/pending_deletes.h"
#include "storage/storage.h"

namespace tarnwick {

// What a copy may be asked to do besides copying: leave out the keys
// accept refuses, and report each object copied.
struct CopyHooks {
  std::function<bool(const std::string& key)> accept;
  std::function<void(std::size_t done, std::size_t total, std::uint64_t bytes)> copied;
};

// Copies to destination every object of source under prefix that the
// destination does not have (presence is judged by existence alone), except
// skip and the temporary files of interrupted local writes, which never
// hold a whole object; an object that vanishes from source meanwhile (a
// merge unlinked it) is passed over. A prefix without "/" but with a "."
// names one object, which is copied whether or not the destination has it
// (nothing to copy is success). The first error ends the copy; what was
// copied stays. Prints "[Tarnwick sync] Copied {n} files, skipped {m}
// (prefix: '{prefix}')" when anything was copied of a listed prefix.
Result<void> sync_prefix_skipping(StorageBackend& source, StorageBackend& destination,
                                  std::string_view prefix, std::optional<std::string_view> skip,
                                  const CopyHooks& hooks = {});

// Deletes from remote every key pending; failures are counted, logged and
// forgotten (the objects stay in the bucket, unreferenced).
void apply_deletes(StorageBackend& remote, PendingDeletes& pending);

// Present in a local store while a restore into it has not completed (see
// restore.h); never copied to the bucket.
inline constexpr std::string_view kRestoreMarkerKey = "restore-incomplete";

// Deletes from remote, file by file, the objects of snapshots the local
// store's manifest no longer lists, except files the local store still
// has: the deletions a failed request or a killed process kept from the
// bucket, and packs a periodic sync copied for snapshots dropped before
// any manifest of the bucket named them. The bucket's objects are listed
// before the store's files, and only this syncer uploads, so nothing it
// deletes is on its way up. When mirrored (the bucket's manifest as it was
// before this sync, if any) names snapshots and none of them is known
// here, the bucket may mirror another store (a machine that saved before
// restoring), or every snapshot turned over since the last sync, which
// the two cannot tell apart: what it names is kept then, and only objects
// no manifest names go. Nothing is deleted while a restore into the local
// store is incomplete: the snapshots it has not pulled yet are not ones
// the store dropped. Failed deletions are counted and logged; listing
// errors are returned.
Result<void> delete_what_the_store_lost(StorageBackend& local, StorageBackend& remote,
                                        const std::optional<Manifest>& mirrored);

class RemoteSyncer {
 public:
  // Starts the thread; fails with "Failed to spawn remote sync thread".
  static Result<std::unique_ptr<RemoteSyncer>> start(std::shared_ptr<StorageBackend> local,
                                                     std::shared_ptr<StorageBackend> remote,
                                                     std::shared_ptr<PendingDeletes> pending,
                                                     std::uint64_t every_n_saves);

  // Queues a Shutdown behind what is queued and joins the thread; nothing
  // more is pushed.
  ~RemoteSyncer();

  // Counts a completed save; every every_n_saves-th queues a sync of
  // "snapshots" and then of "manifest.json". Never blocks.
  void notify_save();

  // Copies everything but the manifest, applies the pending deletes,
  // deletes what the store lost (see delete_what_the_store_lost), then
  // copies the manifest, only once every pack arrived, and waits for the
  // outcome: "Remote sync
  // failed: {err}", or when the thread is gone "Remote sync thread is gone;
  // nothing was synced" (Storage backend errors).
  Result<void> sync_all();

 private:
  struct Command;
  RemoteSyncer() = default;
  static void run(std::shared_ptr<StorageBackend> local, std::shared_ptr<StorageBackend> remote,
                  std::shared_ptr<PendingDeletes> pending, std::shared_ptr<Channel<Command>> commands);

  std::shared_ptr<Channel<Command>> commands_;
  std::atomic<std::uint64_t> saves_seen_{0};
  std::uint64_t every_n_saves_ = 0;
  std::thread thread_;
};

}  // namespace tarnwick
