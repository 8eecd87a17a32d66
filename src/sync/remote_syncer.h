#pragma once
// The mirror of the store in a bucket, kept by one thread,
// "tarnwick-remote-sync", fed by an unbounded queue. Every sync, periodic
// (every sync_every_n_saves saves) or asked for (sync_now), is the same
// one: it mirrors one manifest of the store whole (see mirror_store). Saves
// never wait for it: they only count and enqueue.
//
// Shut-down carries out the syncs queued before it (the last periodic sync
// of a run is the one a user needs when the machine goes away afterwards)
// and adds none. The bucket holds the exit only while it makes progress: a
// request that moves no byte for kShutdownStall ends, and with it its sync
// and everything queued behind it; what the bucket is then still missing
// is named on stderr.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "runtime/channel.h"
#include "storage/storage.h"

namespace tarnwick {

// Reports each object copied: its place among those to copy and its size.
using CopyProgress = std::function<void(std::size_t done, std::size_t total, std::uint64_t bytes)>;

// Copies each of keys from source to destination, one whole object at a
// time. A key source does not have is passed over and returned; any other
// error ends the copy (what was copied stays).
Result<std::vector<std::string>> copy_objects(StorageBackend& source, StorageBackend& destination,
                                              const std::vector<std::string>& keys,
                                              const CopyProgress& progress = {});

// Every key the manifest's records name (packs, and tensor files of the
// older layout), in record order.
std::vector<std::string> keys_named_by(const Manifest& manifest);

// Whether the bucket's manifest belongs to the store whose manifest is
// here: the same store_id; when either has none (written by an older
// version), a bucket that names nothing, or shares a snapshot with here.
bool same_store(const Manifest& here, const Manifest& bucket);

struct MirrorSettings {
  // How the bucket prefix is named in errors, e.g. "s3://bkt/run/".
  std::string location;
  // The longest a sync may take, queueing included for sync_now.
  std::chrono::milliseconds timeout{std::chrono::hours(1)};
};

// The snapshot ids the bucket's manifest named when a sync last read or
// wrote it; none before any sync read it.
using BucketSnapshots = std::optional<std::unordered_set<std::string>>;

// One sync: the bucket ends holding the store's manifest.json as it was
// read at the start of the sync (or read again, a few times at most, when
// the store dropped a file of it meanwhile) and every file it names, and
// nothing else under "snapshots/". Refuses a bucket prefix whose manifest
// belongs to another store (naming both store ids) or does not read. A
// store without a manifest yet has nothing to mirror. Requests end at
// deadline (then the sync fails). seen, if given, learns what the bucket's
// manifest names as the sync reads and replaces it.
Result<void> mirror_store(StorageBackend& local, StorageBackend& remote, const MirrorSettings& settings,
                          std::chrono::steady_clock::time_point deadline, BucketSnapshots* seen = nullptr);

class RemoteSyncer {
 public:
  // Starts the thread; fails with "Failed to spawn remote sync thread".
  static Result<std::unique_ptr<RemoteSyncer>> start(std::shared_ptr<StorageBackend> local,
                                                     std::shared_ptr<StorageBackend> remote,
                                                     MirrorSettings settings, std::uint64_t every_n_saves);

  // How long a request at shut-down may move no byte before it ends.
  static constexpr std::chrono::seconds kShutdownStall{5};

  // finish() with no deadline.
  ~RemoteSyncer();

  // From now on the syncer is going away: requests that move no byte for
  // kShutdownStall end, and once a sync fails nothing queued after it is
  // carried out. For the process's exit, before it waits for calls in
  // progress (a sync_now among them). Any thread; never waits.
  void begin_shutdown();

  // begin_shutdown, then carries out the syncs queued so far and ends the
  // thread; nothing queued later is carried out. At deadline, if given,
  // whatever is left ends as by interrupt. When a queued sync did not
  // finish, prints one line naming the snapshots of the store the bucket is
  // still missing. Returns once the thread has ended; later calls return
  // at once. Any thread but the syncer's.
  void finish(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Counts a completed save; every every_n_saves-th queues a sync, unless
  // one queued before has not started yet. Never blocks.
  void notify_save();

  // Queues a sync and waits for its outcome, at most the sync timeout
  // (requests in flight are ended then): "Remote sync failed: {err}", or
  // when the thread is gone "Remote sync thread is gone; nothing was
  // synced" (Storage backend errors).
  Result<void> sync_all();

  // Ends the requests in flight and every later one; what is queued fails.
  // Any thread; never waits.
  void interrupt();

 private:
  struct Command;
  struct Shared;
  RemoteSyncer() = default;
  static void run(std::shared_ptr<StorageBackend> local, std::shared_ptr<StorageBackend> remote,
                  std::shared_ptr<Shared> shared, std::shared_ptr<Channel<Command>> commands);

  std::shared_ptr<Channel<Command>> commands_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<StorageBackend> local_;
  std::shared_ptr<StorageBackend> remote_;
  std::atomic<std::uint64_t> saves_seen_{0};
  std::uint64_t every_n_saves_ = 0;
  std::mutex finish_mutex_;  // held by finish() throughout
  std::thread thread_;       // guarded by finish_mutex_ once started
};

}  // namespace tarnwick
