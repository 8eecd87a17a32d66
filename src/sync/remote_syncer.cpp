// The mirror. One sync mirrors one manifest of the store:
// 1. read the bucket's manifest.json: a bucket prefix that holds another
//    store's (another store_id) or one that does not read is refused, so
//    that what it names is never replaced or deleted;
// 2. list the bucket's "snapshots/" once;
// 3. capture the store's manifest.json: its bytes as they are now (written
//    whole by rename, so always one complete manifest);
// 4. upload every file it names that the bucket lacks. A file that is gone
//    from the store meanwhile (a merge or retention dropped its snapshot)
//    makes the capture stale: capture again, a few times at most;
// 5. upload exactly the captured bytes as the bucket's manifest.json;
// 6. only then delete the bucket's objects under "snapshots/" that belong
//    to no snapshot that manifest names.
// Why a kill at any step is safe: until step 5 the bucket's previous
// manifest stands, and nothing it names has been touched (steps 1-4 only
// add whole objects, each one PUT); step 5 replaces the manifest in one PUT
// by one whose every file is already there; step 6 deletes only what the
// manifest in the bucket no longer names, and a sync cut short in it
// leaves objects that the next sync deletes. So after any sync that
// returned, and at every moment of one, the bucket restores every snapshot
// its manifest names. Packs never change once written (each snapshot has
// its own directory), so an object present is an object complete.

#include "sync/remote_syncer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "format/store_keys.h"
#include "runtime/threads.h"
#include "runtime/verbose.h"
#include "state/shared_manifest.h"
#include "storage/http.h"
#include "storage/temp_file.h"

namespace tarnwick {
namespace {

constexpr std::string_view kSnapshotsDir = "snapshots";
// How many times a sync captures the store's manifest again when a file it
// named was dropped before it was uploaded.
constexpr int kCaptures = 5;

void log_line(const std::string& text) { std::fprintf(stderr, "[Tarnwick sync] %s\n", text.c_str()); }

std::string seconds_of(std::chrono::milliseconds time) {
  const double seconds = static_cast<double>(time.count()) / 1000.0;
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Where the thread puts the outcome of one sync_all.
struct Reply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::optional<std::string>> outcome;  // guarded by mutex; an error text or none
};

std::unordered_set<std::string> snapshot_ids(const Manifest& manifest) {
  std::unordered_set<std::string> ids;
  for (const Snapshot& snapshot : manifest.snapshots) ids.insert(snapshot.id.to_string());
  return ids;
}

std::string id_or_none(const std::string& id) { return id.empty() ? "none (an older version wrote it)" : id; }

// Deletes from remote every object of present under "snapshots/" that
// belongs to no snapshot kept lists, and temporary files of interrupted
// writes an older version uploaded.
void delete_unnamed(StorageBackend& remote, const std::unordered_set<std::string>& present,
                    const std::unordered_set<std::string>& kept) {
  std::size_t total = 0, failed = 0;
  for (const std::string& key : present) {
    const std::optional<Uuid> owner = snapshot_of_key(key);
    const bool unnamed = owner && !kept.contains(owner->to_string());
    if (!unnamed && !(key.starts_with("snapshots/") && is_temp_file_name(key))) continue;
    ++total;
    failed += !remote.remove(key).has_value();
  }
  if (failed > 0) {
    log_line(std::to_string(failed) + " of " + std::to_string(total) +
             " objects the bucket's manifest no longer names could not be removed; the next sync "
             "tries again");
  }
}

// The object's size; none when the source does not hold it.
Result<std::optional<std::uint64_t>> size_unless_absent(StorageBackend& source, const std::string& key) {
  Result<std::uint64_t> size = source.size(key);
  if (size) return std::optional<std::uint64_t>(*size);
  if (size.error().kind() == TarnwickError::Kind::CheckpointNotFound) return std::optional<std::uint64_t>();
  return Err(std::move(size.error()));
}

}  // namespace

Result<std::vector<std::string>> copy_objects(StorageBackend& source, StorageBackend& destination,
                                              const std::vector<std::string>& keys,
                                              const CopyProgress& progress) {
  std::vector<std::string> absent;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (Result<void> copied = destination.put_from(keys[i], source); !copied) {
      // Not found may be the destination's own answer: only a source that
      // does not hold the object makes it absent.
      if (copied.error().kind() != TarnwickError::Kind::CheckpointNotFound) return Err(std::move(copied.error()));
      TRY(const std::optional<std::uint64_t> held, size_unless_absent(source, keys[i]));
      if (held) return Err(std::move(copied.error()));
      absent.push_back(keys[i]);
      continue;
    }
    if (progress) {
      Result<std::uint64_t> size = destination.size(keys[i]);
      progress(i + 1, keys.size(), size ? *size : 0);
    }
  }
  return absent;
}

std::vector<std::string> keys_named_by(const Manifest& manifest) {
  std::vector<std::string> keys;
  for (const Snapshot& snapshot : manifest.snapshots) {
    for (const auto& [number, rank] : snapshot.ranks) {
      if (rank.pack_file) keys.push_back(*rank.pack_file);
      for (const TensorEntry& tensor : rank.tensors) {
        if (tensor.filename) keys.push_back(*tensor.filename);
      }
    }
  }
  return keys;
}

bool same_store(const Manifest& here, const Manifest& bucket) {
  if (!here.store_id.empty() && !bucket.store_id.empty()) return here.store_id == bucket.store_id;
  if (bucket.snapshots.empty()) return true;
  std::unordered_set<std::string> known = snapshot_ids(here);
  for (const Uuid& id : here.dropped_snapshots) known.insert(id.to_string());
  return std::ranges::any_of(bucket.snapshots,
                             [&](const Snapshot& s) { return known.contains(s.id.to_string()); });
}

Result<void> mirror_store(StorageBackend& local, StorageBackend& remote, const MirrorSettings& settings,
                          std::chrono::steady_clock::time_point deadline, BucketSnapshots* seen) {
  std::optional<Manifest> mirrored;
  if (Result<ReusedBytes> stored = remote.get(kManifestKey); stored) {
    Result<Manifest> parsed = manifest_from_stored(*stored, "the bucket's manifest");
    if (!parsed) {
      return Err(TarnwickError::storage("The manifest.json at " + settings.location + " does not read (" +
                                        parsed.error().display() +
                                        "); mirroring over it could lose what it names. Remove it to start "
                                        "over on this prefix, or mirror to another prefix"));
    }
    mirrored = std::move(*parsed);
  } else if (stored.error().kind() != TarnwickError::Kind::CheckpointNotFound) {
    return Err(std::move(stored.error()));
  }
  if (seen) *seen = mirrored ? snapshot_ids(*mirrored) : std::unordered_set<std::string>();

  TRY(const std::vector<std::string> listed, remote.list(kSnapshotsDir));
  std::unordered_set<std::string> present(listed.begin(), listed.end());
  std::size_t copied = 0;
  std::optional<ReusedBytes> stale;  // the capture before, whose file vanished
  for (int capture = 1; capture <= kCaptures; ++capture) {
    Result<ReusedBytes> bytes = local.get(kManifestKey);
    if (!bytes && bytes.error().kind() == TarnwickError::Kind::CheckpointNotFound) return {};
    if (!bytes) return Err(std::move(bytes.error()));
    const bool unchanged = stale && std::ranges::equal(*stale, *bytes);
    TRY(const Manifest manifest, manifest_from_stored(*bytes, "the store's manifest"));
    if (mirrored && !same_store(manifest, *mirrored)) {
      return Err(TarnwickError::storage(
          settings.location + " mirrors another store (store_id " + id_or_none(mirrored->store_id) +
          "); this store is " + id_or_none(manifest.store_id) +
          ". To continue that store here, restore it into an empty store directory "
          "(restore_from_remote) and save there; to keep this one, mirror it to another prefix"));
    }
    std::vector<std::string> missing = keys_named_by(manifest);
    const std::size_t named = missing.size();
    std::erase_if(missing, [&](const std::string& key) { return present.contains(key); });
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err(TarnwickError::storage("the time allowed ran out"));
    }
    TRY(const std::vector<std::string> vanished, copy_objects(local, remote, missing));
    const std::unordered_set<std::string> gone(vanished.begin(), vanished.end());
    for (const std::string& key : missing) {
      if (!gone.contains(key)) present.insert(key);
    }
    copied += missing.size() - vanished.size();
    if (!vanished.empty()) {
      // The same manifest again: the file is not being dropped, it is lost.
      if (unchanged) {
        return Err(TarnwickError::storage(vanished.front() +
                                          ", which the store's manifest names, is missing from the store; the "
                                          "bucket keeps its previous manifest and everything it names"));
      }
      stale = std::move(*bytes);
      continue;
    }

    TRY_VOID(remote.put(kManifestKey, *bytes));
    if (seen) *seen = snapshot_ids(manifest);
    if (copied > 0 && verbose_logging()) {
      log_line("Copied " + std::to_string(copied) + " files, skipped " + std::to_string(named - missing.size()) +
               " (prefix: 'snapshots')");
    }
    // Another process of this store may have put its own manifest since:
    // what that one names stays too.
    std::unordered_set<std::string> kept = snapshot_ids(manifest);
    if (Result<std::optional<Manifest>> now = read_manifest(remote, "the bucket's manifest"); !now) {
      return Err(std::move(now.error()));
    } else if (*now) {
      kept.merge(snapshot_ids(**now));
    }
    delete_unnamed(remote, present, kept);
    return {};
  }
  return Err(TarnwickError::storage(
      "the store dropped files its manifest named before they were uploaded, " + std::to_string(kCaptures) +
      " times in a row; the bucket keeps its previous manifest and everything it names"));
}

struct RemoteSyncer::Command {
  bool shutdown = false;
  std::shared_ptr<Reply> reply = {};  // sync_all only
  std::optional<std::chrono::steady_clock::time_point> deadline = {};  // sync_all only
};

struct RemoteSyncer::Shared {
  MirrorSettings settings;
  // Nothing more is carried out: what is queued fails at once.
  std::atomic<bool> stopping{false};
  // The syncer is going away (see begin_shutdown).
  std::atomic<bool> shutting_down{false};
  // A periodic sync is queued and has not started: another would mirror
  // nothing more, so saves faster than the bucket do not pile them up.
  std::atomic<bool> periodic_queued{false};

  // Written by the thread only; read by finish() once it has ended.
  BucketSnapshots bucket;
  bool unfinished = false;  // a sync queued before shut-down did not finish

  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // guarded by mutex: the thread's body returned
};

namespace {

// "step 3 (id), step 4 (id)", the first few of them, and how many more.
std::string listed(const std::vector<const Snapshot*>& snapshots) {
  constexpr std::size_t kNamed = 5;
  std::string text;
  for (std::size_t i = 0; i < snapshots.size() && i < kNamed; ++i) {
    text += (i ? ", step " : "step ") + std::to_string(snapshots[i]->step) + " (" + snapshots[i]->id.to_string() + ")";
  }
  if (snapshots.size() > kNamed) text += " and " + std::to_string(snapshots.size() - kNamed) + " more";
  return text;
}

// The line for a shut-down that left queued syncs undone: the finalized
// snapshots of the store the bucket's manifest did not name when a sync
// last saw it.
void report_missing(StorageBackend& local, const BucketSnapshots& bucket) {
  Result<std::optional<Manifest>> read = read_manifest(local, "the store's manifest");
  if (!read || !*read) return;
  std::vector<const Snapshot*> missing;
  for (const Snapshot& snapshot : (*read)->snapshots) {
    if (snapshot.finalized && !(bucket && bucket->contains(snapshot.id.to_string()))) missing.push_back(&snapshot);
  }
  if (missing.empty()) return;
  const std::string count = std::to_string(missing.size());
  if (bucket) {
    log_line("Shut down before the queued syncs finished: the bucket is still missing " + count +
             " snapshot(s) of this store: " + listed(missing) +
             ". They are in the local store; a later sync_now of it sends them");
  } else {
    log_line("Shut down before the queued syncs reached the bucket: it may be missing any of the " + count +
             " snapshot(s) of this store: " + listed(missing) +
             ". They are in the local store; a later sync_now of it sends them");
  }
}

}  // namespace

Result<std::unique_ptr<RemoteSyncer>> RemoteSyncer::start(std::shared_ptr<StorageBackend> local,
                                                          std::shared_ptr<StorageBackend> remote,
                                                          MirrorSettings settings, std::uint64_t every_n_saves) {
  std::unique_ptr<RemoteSyncer> syncer(new RemoteSyncer());
  syncer->commands_ = std::make_shared<Channel<Command>>();
  syncer->shared_ = std::make_shared<Shared>();
  syncer->shared_->settings = std::move(settings);
  syncer->local_ = local;
  syncer->remote_ = remote;
  syncer->every_n_saves_ = every_n_saves;
  try {
    syncer->thread_ = std::thread(run, std::move(local), std::move(remote), syncer->shared_, syncer->commands_);
  } catch (const std::system_error&) {
    return Err(TarnwickError::storage("Failed to spawn remote sync thread"));
  }
  return syncer;
}

RemoteSyncer::~RemoteSyncer() { finish(); }

void RemoteSyncer::begin_shutdown() {
  shared_->shutting_down.store(true);
  remote_->set_stall_limit(kShutdownStall);
}

void RemoteSyncer::finish(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard finishing(finish_mutex_);
  if (!thread_.joinable()) return;
  begin_shutdown();
  (void)commands_->send(Command{.shutdown = true});
  commands_->close();
  if (deadline) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ended_signal.wait_until(lock, *deadline, [&] { return shared_->ended; })) {
      lock.unlock();
      interrupt();
    }
  }
  thread_.join();
  // The backend may outlive this syncer (its owner's other uses of it).
  remote_->set_interrupted(false);
  remote_->set_stall_limit(std::chrono::milliseconds(0));
  if (shared_->unfinished) report_missing(*local_, shared_->bucket);
}

void RemoteSyncer::interrupt() {
  shared_->stopping.store(true);
  remote_->set_interrupted(true);
}

void RemoteSyncer::notify_save() {
  if (every_n_saves_ == 0) return;
  const std::uint64_t seen = ++saves_seen_;
  if (seen % every_n_saves_ != 0) return;
  if (shared_->periodic_queued.exchange(true)) return;
  (void)commands_->send(Command{});
}

Result<void> RemoteSyncer::sync_all() {
  const std::chrono::milliseconds timeout = shared_->settings.timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto reply = std::make_shared<Reply>();
  if (!commands_->send(Command{.reply = reply, .deadline = deadline})) {
    return Err(TarnwickError::storage("Remote sync thread is gone; nothing was synced"));
  }
  std::unique_lock lock(reply->mutex);
  // The thread ends its requests at the deadline; a little more lets it
  // say so itself.
  if (!reply->ready.wait_until(lock, deadline + std::chrono::seconds(5),
                               [&] { return reply->outcome.has_value(); })) {
    return Err(TarnwickError::storage("Remote sync failed: it did not finish within " + seconds_of(timeout) +
                                      " s (sync_timeout); the bucket still restores what its manifest names"));
  }
  if (*reply->outcome) return Err(TarnwickError::storage("Remote sync failed: " + **reply->outcome));
  return {};
}

void RemoteSyncer::run(std::shared_ptr<StorageBackend> local, std::shared_ptr<StorageBackend> remote,
                       std::shared_ptr<Shared> shared, std::shared_ptr<Channel<Command>> commands) {
  set_current_thread_name("tarnwick-remote-sync");
  lower_current_thread_priority(StepBack::Uploads);
  struct Ended {
    Shared& shared;
    ~Ended() {
      {
        std::lock_guard lock(shared.mutex);
        shared.ended = true;
      }
      shared.ended_signal.notify_all();
    }
  } ended{*shared};
  const MirrorSettings& settings = shared->settings;
  while (std::optional<Command> command = commands->receive()) {
    if (command->shutdown) return;
    if (!command->reply) shared->periodic_queued.store(false);
    const auto deadline = command->deadline.value_or(std::chrono::steady_clock::now() + settings.timeout);
    const bool dropped = shared->stopping.load();
    Result<void> synced = [&]() -> Result<void> {
      if (dropped) return Err(TarnwickError::storage("its manager is going away"));
      HttpDeadline bounded(deadline);
      Result<void> outcome = without_bad_alloc(
          [&] { return mirror_store(*local, *remote, settings, deadline, &shared->bucket); });
      if (!outcome && std::chrono::steady_clock::now() >= deadline) {
        return Err(TarnwickError::storage("it did not finish within " + seconds_of(settings.timeout) +
                                          " s (sync_timeout); the bucket still restores what its manifest "
                                          "names. Last error: " + outcome.error().display()));
      }
      return outcome;
    }();
    // At shut-down a sync that failed (its bucket stalled, most likely)
    // is not followed by more: they would wait on the same bucket.
    if (!synced && shared->shutting_down.load()) {
      shared->unfinished = true;
      shared->stopping.store(true);
    }
    if (command->reply) {
      {
        std::lock_guard lock(command->reply->mutex);
        command->reply->outcome.emplace(synced ? std::nullopt : std::optional(synced.error().display()));
      }
      command->reply->ready.notify_all();
    } else if (!synced && !dropped) {
      log_line("Periodic sync failed: " + synced.error().display());
    }
  }
}

}  // namespace tarnwick
