// The mirror. A sync_all (sync_now):
// 1. copies every object of the store the bucket lacks, except the manifest
//    and temporary files, whose presence is judged by existence alone;
// 2. reads the bucket's manifest;
// 3. deletes the keys unlinking queued, then the objects of every snapshot
//    the bucket's manifest names and the store no longer lists, so that
//    deletions lost to a failed request or a killed process (the queue
//    lives in memory) are made up; not while a restore into the store is
//    incomplete (its marker is never copied);
// 4. replaces the bucket's manifest with the store's, once every pack it
//    names is there and what it no longer names is gone: a sync killed
//    before this step leaves the old manifest, which still names what the
//    next sync has to delete.
// A sync killed at any step leaves the bucket with whole objects only (each
// is one PUT) and the previous or the new manifest; the next sync_all
// finishes it. Periodic syncs copy by prefix (packs, then the manifest)
// and only apply the queued deletes, after each copy.

#include "sync/remote_syncer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/threads.h"
#include "state/shared_manifest.h"
#include "storage/temp_file.h"

namespace tarnwick {
namespace {

constexpr std::string_view kManifestKey = "manifest.json";
constexpr std::string_view kSnapshotsDir = "snapshots";
constexpr std::string_view kSnapshotsPrefix = "snapshots/";

void log_line(const std::string& text) { std::fprintf(stderr, "[Tarnwick sync] %s\n", text.c_str()); }

// Where the thread puts the outcome of one sync_all.
struct Reply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::optional<std::string>> outcome;  // guarded by mutex; an error text or none
};

}  // namespace

Result<void> sync_prefix_skipping(StorageBackend& source, StorageBackend& destination,
                                  std::string_view prefix, std::optional<std::string_view> skip,
                                  const CopyHooks& hooks) {
  if (prefix.find('/') == std::string_view::npos && prefix.find('.') != std::string_view::npos) {
    Result<ReusedBytes> object = source.get(prefix);
    if (!object) {
      if (object.error().kind() == TarnwickError::Kind::CheckpointNotFound) return {};
      return Err(std::move(object.error()));
    }
    return destination.put(prefix, *object);
  }
  TRY(std::vector<std::string> keys, source.list(prefix));
  std::erase_if(keys, [&](const std::string& key) {
    return (skip && key == *skip) || is_temp_file_name(key) || (hooks.accept && !hooks.accept(key));
  });
  std::uint64_t copied = 0, skipped = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (Result<bool> present = destination.exists(key); present && *present) {
      ++skipped;
      continue;
    }
    Result<ReusedBytes> object = source.get(key);
    if (!object && object.error().kind() == TarnwickError::Kind::CheckpointNotFound) continue;
    if (!object) return Err(std::move(object.error()));
    TRY_VOID(destination.put(key, *object));
    ++copied;
    if (hooks.copied) hooks.copied(i + 1, keys.size(), object->size());
  }
  if (copied > 0) {
    log_line("Copied " + std::to_string(copied) + " files, skipped " + std::to_string(skipped) +
             " (prefix: '" + std::string(prefix) + "')");
  }
  return {};
}

void apply_deletes(StorageBackend& remote, PendingDeletes& pending) {
  const std::vector<std::string> keys = pending.take_all();
  std::size_t failed = 0;
  for (const std::string& key : keys) failed += !remote.remove(key).has_value();
  if (failed > 0) {
    log_line(std::to_string(failed) + " of " + std::to_string(keys.size()) +
             " deleted checkpoints could not be removed from the remote; they are unreferenced but "
             "still billed");
  }
}

namespace {

// The snapshot directory a key lies in ("snapshots/<id>/..."), or none.
std::optional<std::string_view> snapshot_dir_of(std::string_view key) {
  if (!key.starts_with(kSnapshotsPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kSnapshotsPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return rest.substr(0, slash);
}

// The ids of the manifest's snapshots, and with dropped those of the
// snapshots it lists as dropped.
std::unordered_set<std::string> ids_of(const Manifest& manifest, bool dropped) {
  std::unordered_set<std::string> ids;
  for (const Snapshot& snapshot : manifest.snapshots) ids.insert(snapshot.id.to_string());
  if (dropped) {
    for (const Uuid& id : manifest.dropped_snapshots) ids.insert(id.to_string());
  }
  return ids;
}

}  // namespace

Result<void> delete_what_the_store_lost(StorageBackend& local, StorageBackend& remote,
                                        const std::optional<Manifest>& mirrored) {
  if (Result<bool> restoring = local.exists(kRestoreMarkerKey); !restoring || *restoring) {
    log_line("A restore of this store did not complete; nothing is deleted from the remote until one does");
    return {};
  }
  TRY(std::optional<Manifest> here, read_manifest(local));
  if (!here) return {};
  const std::unordered_set<std::string> known = ids_of(*here, true);
  const std::unordered_set<std::string> named =
      mirrored ? ids_of(*mirrored, true) : std::unordered_set<std::string>{};
  // A bucket whose manifest names snapshots, none of them known here, may
  // mirror another store: what its manifest names stays.
  const bool another_store = mirrored && !mirrored->snapshots.empty() &&
                             std::ranges::none_of(mirrored->snapshots, [&](const Snapshot& s) {
                               return known.contains(s.id.to_string());
                             });
  const std::unordered_set<std::string> listed = ids_of(*here, false);
  // The bucket is listed before the store: an object the syncer uploads
  // after its listing cannot be taken for one the store lost.
  TRY(const std::vector<std::string> remote_keys, remote.list(kSnapshotsDir));
  TRY(const std::vector<std::string> local_keys, local.list(kSnapshotsDir));
  const std::unordered_set<std::string_view> present(local_keys.begin(), local_keys.end());
  std::size_t total = 0, failed = 0;
  for (const std::string& key : remote_keys) {
    const std::optional<std::string_view> dir = snapshot_dir_of(key);
    if (!dir || present.contains(key)) continue;
    const std::string id(*dir);
    if (listed.contains(id) || (another_store && named.contains(id))) continue;
    ++total;
    failed += !remote.remove(key).has_value();
  }
  if (failed > 0) {
    log_line(std::to_string(failed) + " of " + std::to_string(total) +
             " deleted checkpoints could not be removed from the remote; they are unreferenced but "
             "still billed");
  }
  return {};
}

struct RemoteSyncer::Command {
  enum Kind { SyncPrefix, SyncAll, Shutdown };
  Kind kind;
  std::string prefix;            // SyncPrefix only
  std::shared_ptr<Reply> reply;  // SyncAll only
};

Result<std::unique_ptr<RemoteSyncer>> RemoteSyncer::start(std::shared_ptr<StorageBackend> local,
                                                          std::shared_ptr<StorageBackend> remote,
                                                          std::shared_ptr<PendingDeletes> pending,
                                                          std::uint64_t every_n_saves) {
  std::unique_ptr<RemoteSyncer> syncer(new RemoteSyncer());
  syncer->commands_ = std::make_shared<Channel<Command>>();
  syncer->every_n_saves_ = every_n_saves;
  try {
    syncer->thread_ = std::thread(run, std::move(local), std::move(remote), std::move(pending),
                                  syncer->commands_);
  } catch (const std::system_error&) {
    return Err(TarnwickError::storage("Failed to spawn remote sync thread"));
  }
  return syncer;
}

RemoteSyncer::~RemoteSyncer() {
  (void)commands_->send(Command{Command::Shutdown, {}, nullptr});
  commands_->close();
  if (thread_.joinable()) thread_.join();
}

void RemoteSyncer::notify_save() {
  if (every_n_saves_ == 0) return;
  const std::uint64_t seen = ++saves_seen_;
  if (seen % every_n_saves_ != 0) return;
  (void)commands_->send(Command{Command::SyncPrefix, "snapshots", nullptr});
  (void)commands_->send(Command{Command::SyncPrefix, std::string(kManifestKey), nullptr});
}

Result<void> RemoteSyncer::sync_all() {
  auto reply = std::make_shared<Reply>();
  if (!commands_->send(Command{Command::SyncAll, {}, reply})) {
    return Err(TarnwickError::storage("Remote sync thread is gone; nothing was synced"));
  }
  std::unique_lock lock(reply->mutex);
  reply->ready.wait(lock, [&] { return reply->outcome.has_value(); });
  if (*reply->outcome) return Err(TarnwickError::storage("Remote sync failed: " + **reply->outcome));
  return {};
}

void RemoteSyncer::run(std::shared_ptr<StorageBackend> local, std::shared_ptr<StorageBackend> remote,
                       std::shared_ptr<PendingDeletes> pending, std::shared_ptr<Channel<Command>> commands) {
  set_current_thread_name("tarnwick-remote-sync");
  lower_current_thread_priority();
  while (std::optional<Command> command = commands->receive()) {
    switch (command->kind) {
      case Command::Shutdown:
        return;
      case Command::SyncPrefix:
        if (Result<void> synced = without_bad_alloc([&] { return sync_prefix_skipping(*local, *remote, command->prefix, {}); });
            !synced) {
          log_line("Error syncing '" + command->prefix + "': " + synced.error().display());
        }
        apply_deletes(*remote, *pending);
        break;
      case Command::SyncAll: {
        // The manifest goes last, once every pack it names is there.
        Result<void> synced = without_bad_alloc([&]() -> Result<void> {
          const CopyHooks hooks{.accept = [](const std::string& key) { return key != kRestoreMarkerKey; },
                                .copied = {}};
          TRY_VOID(sync_prefix_skipping(*local, *remote, "", kManifestKey, hooks));
          // Deletes go before the manifest: until it is replaced, the
          // bucket's manifest still names what the store dropped, so a sync
          // cut short here is made up by the next one.
          Result<std::optional<Manifest>> mirrored = read_manifest(*remote);
          apply_deletes(*remote, *pending);
          if (mirrored) {
            if (Result<void> tidied = delete_what_the_store_lost(*local, *remote, *mirrored); !tidied) {
              log_line("Error removing from the remote what the store deleted: " + tidied.error().display());
            }
          }
          return sync_prefix_skipping(*local, *remote, kManifestKey, {});
        });
        if (!synced) apply_deletes(*remote, *pending);
        {
          std::lock_guard lock(command->reply->mutex);
          command->reply->outcome.emplace(synced ? std::nullopt : std::optional(synced.error().display()));
        }
        command->reply->ready.notify_all();
        break;
      }
    }
  }
}

}  // namespace tarnwick
