// The mirror and the restore, with a bucket in memory standing in for the
// remote, and over the loopback S3 server through the fault proxy.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "coordinator/coordinator.h"
#include "format/manifest_json.h"
#include "format/pack.h"
#include "storage/faulty_storage.h"
#include "storage/http.h"
#include "storage/local_storage.h"
#include "storage/loopback_s3.h"
#include "storage/memory_storage.h"
#include "runtime/reused_buffers.h"
#include "runtime/verbose.h"
#include "state/shared_manifest.h"
#include "storage/s3_storage.h"
#include "storage/scratch_dir.h"
#include "sync/remote_syncer.h"
#include "sync/restore.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

ByteSpan span_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::set<std::string> keys_of(StorageBackend& storage) {
  const std::vector<std::string> keys = *storage.list("");
  return {keys.begin(), keys.end()};
}

std::vector<TensorData> state(std::uint8_t fill) {
  TensorData t{.name = "w", .shape = {2048}, .dtype = "float32", .data = {}};
  t.data.assign(8192, fill);
  std::vector<TensorData> tensors;
  tensors.push_back(std::move(t));
  return tensors;
}

// A manager's coordinator on a local directory, mirrored into bucket.
struct Machine {
  ScratchDir dir;
  std::shared_ptr<LocalStorage> local = std::make_shared<LocalStorage>(dir.path());
  std::unique_ptr<Coordinator> coordinator;

  CoordinatorConfig config;

  Machine(std::shared_ptr<StorageBackend> bucket, std::uint64_t every = 100,
          std::optional<RetentionPolicy> retention = std::nullopt) {
    config.async_save = false;
    config.lineage.rollback_interval_steps = 0;
    if (retention) config.retention = *retention;
    config.remote = std::move(bucket);
    config.sync_every_n_saves = every;
    coordinator = *Coordinator::create(local, config);
  }
  // The process gone (nothing more is pushed) and the store opened again.
  void reopen() {
    coordinator.reset();
    coordinator = *Coordinator::create(local, config);
  }
  Uuid save(std::uint64_t step) { return *coordinator->save_tensors(step, state(static_cast<std::uint8_t>(step)), {}); }
};

// A machine that saved steps 0..count-1, mirrored them all and is gone.
std::vector<Uuid> mirrored(const std::shared_ptr<StorageBackend>& bucket, std::uint64_t count) {
  Machine lost(bucket);
  std::vector<Uuid> saved;
  for (std::uint64_t step = 0; step < count; ++step) saved.push_back(lost.save(step));
  EXPECT_TRUE(lost.coordinator->sync_now());
  return saved;
}

// The bucket holds every file of the store, byte for byte, and nothing else.
void expect_mirror(StorageBackend& bucket, StorageBackend& local) {
  EXPECT_EQ(keys_of(bucket), keys_of(local));
  for (const std::string& key : keys_of(local)) {
    const Result<ReusedBytes> there = bucket.get(key);
    ASSERT_TRUE(there) << key;
    EXPECT_EQ(*there, *local.get(key)) << key;
  }
}

// Every snapshot the machine lists loads with the bytes saved at its step.
void expect_loads_bit_exact(Machine& machine) {
  for (const SnapshotInfo& info : machine.coordinator->list_snapshots()) {
    const auto loaded = machine.coordinator->load(info.id);
    ASSERT_TRUE(loaded) << info.id.to_string() << ": " << loaded.error().display();
    EXPECT_EQ(loaded->at("w"), state(static_cast<std::uint8_t>(info.step))[0].data) << info.step;
  }
}

// The bucket's manifest as the store's machinery reads it.
Manifest manifest_in(StorageBackend& storage) {
  Result<std::optional<Manifest>> read = read_manifest(storage);
  if (!read || !*read) {
    ADD_FAILURE() << "no manifest: " << (read ? "none" : read.error().display());
    return {};
  }
  return std::move(**read);
}

// The nudge is queued, so later saves may land before the syncer runs: a
// count of saves one short of a multiple pushes nothing, a multiple pushes
// at least everything saved up to it.
TEST(RemoteSyncer, EveryNthSaveMirrorsTheStore) {
  for (const std::uint64_t every : {0u, 1u, 3u}) {
    for (const std::uint64_t saves : {every == 0 ? 4 : every - 1, every}) {
      SCOPED_TRACE(testing::Message() << "every " << every << ", " << saves << " saves");
      auto bucket = std::make_shared<MemoryStorage>();
      Machine machine(bucket, every);
      for (std::uint64_t step = 0; step < saves; ++step) machine.save(step);
      const std::set<std::string> local_keys = keys_of(*machine.local);
      if (every == 0 || saves < every) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(keys_of(*bucket).empty());
        continue;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (keys_of(*bucket) != local_keys && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(keys_of(*bucket), local_keys);
    }
  }
}

// A manager going away carries out the syncs queued before (the last
// periodic sync of a run is the one a user needs once the machine is gone),
// and adds none of its own.
TEST(RemoteSyncer, ShutDownCarriesOutTheSyncsQueuedBeforeItAndAddsNone) {
  auto memory = std::make_shared<MemoryStorage>();
  auto bucket = std::make_shared<FaultyStorage>(memory);
  bucket->hold_call(StorageOp::Put, 1);
  Machine machine(bucket, 1);
  const Uuid first = machine.save(1);  // its sync starts and is held at its first upload
  bucket->wait_until_held();
  const Uuid second = machine.save(2);  // this one's sync is queued behind it
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shut-down has begun
    bucket->release_held();
  });
  machine.coordinator.reset();
  releaser.join();
  const Manifest mirrored = manifest_in(*memory);
  ASSERT_EQ(mirrored.snapshots.size(), 2u);
  EXPECT_EQ(mirrored.snapshots[0].id, first);
  EXPECT_EQ(mirrored.snapshots[1].id, second);

  auto later = std::make_shared<MemoryStorage>();
  Machine every_second(later, 2);
  every_second.save(1);
  every_second.save(2);
  // The sync save 2 queued runs when the syncer gets to it and uploads the
  // manifest of that moment: save 3 waits for it, so only a final sync could
  // bring step 3.
  for (int waited = 0; waited < 3000; ++waited) {
    Result<std::optional<Manifest>> read = read_manifest(*later);
    if (read && *read && (*read)->snapshots.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  every_second.save(3);
  every_second.coordinator.reset();
  EXPECT_EQ(manifest_in(*later).snapshots.size(), 2u) << "no final sync";
}

// A queued sync that fails at shut-down is the last one carried out, and
// one line names the snapshots the bucket is still missing.
TEST(RemoteSyncer, ShutDownNamesWhatTheBucketIsStillMissing) {
  auto bucket = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  Machine machine(bucket, 1);
  machine.save(1);
  ASSERT_TRUE(machine.coordinator->sync_now());
  const std::uint64_t next = bucket->calls(StorageOp::Put) + 1;
  bucket->hold_call(StorageOp::Put, next);
  bucket->fail_from(StorageOp::Put, next);
  const Uuid second = machine.save(2);
  bucket->wait_until_held();
  const Uuid third = machine.save(3);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bucket->release_held();
  });
  CaptureStderr();
  machine.coordinator.reset();
  releaser.join();
  const std::string said = GetCapturedStderr();
  EXPECT_NE(said.find("[Tarnwick sync] Periodic sync failed: "), std::string::npos) << said;
  EXPECT_NE(said.find("[Tarnwick sync] Shut down before the queued syncs finished: the bucket is still missing 2 "
                      "snapshot(s) of this store: step 2 (" + second.to_string() + "), step 3 (" +
                      third.to_string() + "). They are in the local store; a later sync_now of it sends them\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(bucket->calls(StorageOp::Put), next) << "nothing queued after the failed sync was tried";
}

TEST(RemoteSyncer, SyncNowPushesEverythingAndTheDeletesOfRetention) {
  auto bucket = std::make_shared<MemoryStorage>();
  Machine machine(bucket);
  const Uuid first = machine.save(0);
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local));

  for (std::uint64_t step = 1; step <= 60; ++step) machine.save(step);  // retention drops the first
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_FALSE(keys_of(*bucket).contains(pack_key(first, 0)));
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local));
  EXPECT_EQ(*bucket->get("manifest.json"), *machine.local->get("manifest.json"));
}

// Three full snapshots at most: each save from the fourth drops the oldest.
constexpr RetentionPolicy kSmallRetention{.max_full_snapshots = 3, .max_deltas_per_full = 0,
                                          .full_snapshot_every_steps = 5000, .max_total_snapshots = 3};

// What the bucket's manifest no longer names is found by listing the
// bucket, so neither a failed DELETE nor a process killed before its next
// sync leaves it behind for good.
TEST(RemoteSyncer, SyncNowDeletesWhatTheManifestNoLongerNamesEvenWhenDeletesFailed) {
  auto bucket = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  Machine machine(bucket, 100, kSmallRetention);
  for (std::uint64_t step = 0; step < 3; ++step) machine.save(step);
  ASSERT_TRUE(machine.coordinator->sync_now());
  for (std::uint64_t step = 3; step < 5; ++step) machine.save(step);  // drops 0 and 1
  for (std::uint64_t nth = 1; nth <= 2; ++nth) bucket->fail_call(StorageOp::Remove, nth);
  CaptureStderr();
  ASSERT_TRUE(machine.coordinator->sync_now());
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("2 of 2 objects the bucket's manifest no longer names could not be removed"),
            std::string::npos) << log;
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local)) << "the failed deletes were made up";

  // Deletes a process never sent: it saved (dropping 2 and 3) and was gone
  // before its next sync; the store opened again.
  for (std::uint64_t step = 5; step < 7; ++step) machine.save(step);
  machine.reopen();
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local));

  // A pack a periodic sync copied for a snapshot dropped before any
  // manifest of the bucket named it, its delete lost with the process.
  const std::string orphan = pack_key(*Uuid::new_v4(), 0);
  ASSERT_TRUE(bucket->put(orphan, ReusedBytes(10, 1)));
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local));

  // A file of a snapshot the store still names is never deleted from the
  // bucket, even when the store lost it: the bucket may hold its only copy.
  const std::string named = pack_key(machine.coordinator->list_snapshots().back().id, 0);
  fs::remove(fs::path(machine.dir.path()) / named);
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_TRUE(*bucket->exists(named));
}

// A sync during which the store drops snapshots (retention after new
// saves, a forced merge folding a chain) still leaves a bucket that
// restores every snapshot its manifest names, bit-exact: the packs it
// names were uploaded before it. The first pack upload is held while the
// store changes under the sync.
TEST(RemoteSyncer, ASyncDuringWhichTheStoreDropsSnapshotsLeavesARestorableBucket) {
  struct Case {
    const char* name;
    bool merge;  // a forced merge rather than retention
  };
  for (const Case c : {Case{"retention", false}, Case{"a forced merge", true}}) {
    SCOPED_TRACE(c.name);
    auto bucket = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
    Machine machine(bucket, 0, c.merge ? std::nullopt : std::optional(kSmallRetention));
    if (c.merge) {
      machine.config.merge_stride = 1000;
      machine.reopen();
    }
    for (std::uint64_t step = 0; step < 3; ++step) machine.save(step);
    bucket->hold_call(StorageOp::Put, 1);
    std::thread sync([&] { EXPECT_TRUE(machine.coordinator->sync_now()); });
    bucket->wait_until_held();
    if (c.merge) {
      ASSERT_TRUE(machine.coordinator->merge_now());
    } else {
      for (std::uint64_t step = 3; step < 6; ++step) machine.save(step);  // drops 0, 1, 2
    }
    bucket->release_held();
    sync.join();

    Machine fresh(bucket);
    CaptureStderr();
    ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("left out"), std::string::npos) << log;
    EXPECT_EQ(fresh.coordinator->list_snapshots().size(), manifest_in(*bucket).snapshots.size());
    expect_loads_bit_exact(fresh);
    EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local)) << "nothing the manifest does not name";
  }
}

// A store pointed at a prefix that mirrors another store (a new machine
// that forgot to restore, or a second run given the same prefix) is
// refused, sync after sync, periodic or forced, with both identities named;
// the other store stays restorable.
TEST(RemoteSyncer, APrefixMirroringAnotherStoreIsRefused) {
  auto bucket = std::make_shared<MemoryStorage>();
  const std::vector<Uuid> theirs = mirrored(bucket, 2);
  const std::string their_id = manifest_in(*bucket).store_id;
  const ReusedBytes their_manifest = *bucket->get("manifest.json");
  Machine other(bucket, 1);
  other.save(0);  // a periodic sync, refused and logged
  const std::string our_id = manifest_in(*other.local).store_id;
  ASSERT_FALSE(our_id.empty());
  ASSERT_NE(our_id, their_id);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Result<void> synced = other.coordinator->sync_now();
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().display().find("mirrors another store (store_id " + their_id + "); this store is " +
                                            our_id),
              std::string::npos) << synced.error().display();
    EXPECT_NE(synced.error().display().find("restore it into an empty store directory"), std::string::npos);
    EXPECT_EQ(*bucket->get("manifest.json"), their_manifest);
  }
  for (const Uuid& id : theirs) EXPECT_TRUE(*bucket->exists(pack_key(id, 0)));
  Machine fresh(bucket);
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  EXPECT_EQ(fresh.coordinator->list_snapshots().size(), 2u);
  EXPECT_EQ(fresh.coordinator->load(theirs.back())->at("w"), state(1)[0].data);
  fresh.save(2);
  EXPECT_TRUE(fresh.coordinator->sync_now()) << "the restored store is the bucket's own";
  EXPECT_EQ(manifest_in(*bucket).store_id, their_id);
}

TEST(RemoteSyncer, AFailedPackUploadKeepsTheManifestBackAndIsRaised) {
  auto bucket = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  Machine machine(bucket);
  machine.save(0);
  bucket->fail_call(StorageOp::Put, 1, TarnwickError::io(EIO));
  const Result<void> synced = machine.coordinator->sync_now();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().display(),
            "Storage backend error: Remote sync failed: " + TarnwickError::io(EIO).display());
  EXPECT_FALSE(*bucket->exists("manifest.json"));
  EXPECT_TRUE(machine.coordinator->sync_now()) << "the next sync repairs it";
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local));
}

TEST(Restore, AFreshMachineResumesFromTheBucket) {
  auto bucket = std::make_shared<MemoryStorage>();
  const std::vector<Uuid> saved = mirrored(bucket, 5);
  Machine fresh(bucket);
  EXPECT_TRUE(fresh.coordinator->list_snapshots().empty());
  CaptureStderr();
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  EXPECT_EQ(GetCapturedStderr(), "") << "a restore that went well says nothing unless asked to";
  ASSERT_EQ(fresh.coordinator->list_snapshots().size(), 5u);
  EXPECT_EQ(fresh.coordinator->load(saved.back())->at("w"), state(4)[0].data);
  EXPECT_EQ(manifest_in(*fresh.local).snapshots, manifest_in(*bucket).snapshots);
  EXPECT_EQ(manifest_in(*fresh.local).store_id, manifest_in(*bucket).store_id);
  CaptureStderr();
  EXPECT_EQ(fresh.coordinator->restore_from_remote(), true);
  EXPECT_EQ(GetCapturedStderr(), "") << "everything is there already";
  fresh.save(5);  // saves go on from the restored store
  EXPECT_EQ(fresh.coordinator->list_snapshots().size(), 6u);
}

TEST(Restore, NothingToRestoreTouchesNothing) {
  auto bucket = std::make_shared<MemoryStorage>();
  Machine fresh(bucket);
  EXPECT_EQ(fresh.coordinator->restore_from_remote(), false);
  EXPECT_TRUE(keys_of(*fresh.local).empty());
  fresh.coordinator.reset();  // one writer per store
  CoordinatorConfig config;
  config.async_save = false;
  auto without_bucket = *Coordinator::create(fresh.local, config);
  EXPECT_EQ(without_bucket->restore_from_remote(), false);
}

// A prefix without a manifest (a typo in s3_prefix) restores nothing, even
// where the store has snapshots of its own: they did not come from the
// bucket, and resuming from them is not a restore.
TEST(Restore, ABucketWithoutAManifestRestoresNothingWhateverTheStoreHolds) {
  auto bucket = std::make_shared<MemoryStorage>();
  Machine here(bucket);
  here.save(1);
  here.save(2);
  const std::set<std::string> before = keys_of(*here.local);
  EXPECT_EQ(here.coordinator->restore_from_remote(), false);
  EXPECT_EQ(keys_of(*here.local), before);
  EXPECT_EQ(here.coordinator->list_snapshots().size(), 2u);
  EXPECT_TRUE(keys_of(*bucket).empty());
}

// The line per sync or restore that copied files is printed only when
// asked for; what went wrong is printed whatever the setting.
TEST(RemoteSyncer, TheCopiedLineOnlyWhenVerbose) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    set_verbose_logging(verbose);
    auto bucket = std::make_shared<MemoryStorage>();
    Machine machine(bucket);
    machine.save(1);
    machine.save(2);
    CaptureStderr();
    ASSERT_TRUE(machine.coordinator->sync_now());
    EXPECT_EQ(GetCapturedStderr(),
              verbose ? "[Tarnwick sync] Copied 2 files, skipped 0 (prefix: 'snapshots')\n" : "");
    Machine fresh(bucket);
    CaptureStderr();
    ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
    EXPECT_EQ(GetCapturedStderr(), verbose ? "[Tarnwick sync] Copied 2 files, skipped 0 (prefix: '')\n" : "");

    auto failing = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
    failing->fail_from(StorageOp::Put, 1);
    Machine broken(failing, 1);
    CaptureStderr();
    broken.save(1);
    broken.coordinator.reset();  // the periodic sync is carried out first
    const std::string said = GetCapturedStderr();
    EXPECT_NE(said.find("[Tarnwick sync] Periodic sync failed: "), std::string::npos) << said;
  }
  set_verbose_logging(false);
}

TEST(Restore, SnapshotsWhosePacksDidNotArriveAreLeftOut) {
  auto bucket = std::make_shared<MemoryStorage>();
  const std::vector<Uuid> saved = mirrored(bucket, 3);
  ASSERT_TRUE(bucket->remove(pack_key(saved[2], 0)));
  Machine fresh(bucket);
  CaptureStderr();
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  EXPECT_TRUE(GetCapturedStderr().ends_with(
      "[Tarnwick] 1 snapshot(s) named by the remote manifest did not arrive with it and "
      "were left out; resuming from what did.\n"));
  EXPECT_EQ(fresh.coordinator->list_snapshots().size(), 2u);
  ReusedBytes written = *fresh.local->get("manifest.json");
  while (!written.empty() && written.back() == 0) written.pop_back();
  EXPECT_EQ(manifest_from_json(written)->snapshots.size(), 2u);
}

// The bucket is untrusted input: a restore pulls only what its manifest
// names, so keys of any other shape in the bucket never land anywhere.
TEST(Restore, OnlyWhatTheManifestNamesIsPulled) {
  const fs::path outside = fs::temp_directory_path() / ("tarnwick-outside-" + Uuid::new_v4()->to_string());
  const std::string dir = "snapshots/" + Uuid::new_v4()->to_string() + "/";
  auto bucket = std::make_shared<MemoryStorage>();
  const Uuid saved = mirrored(bucket, 1)[0];
  for (const std::string& key : {std::string("../escaped"), outside.string() + "/abs", std::string("snapshots/../../escaped"),
                                 dir + "../../x", dir + "..\\..\\back", dir + "line\nbreak", dir + ".tmpAb12Cd",
                                 std::string("notes.txt"), dir + "rank_0.pack"}) {
    ASSERT_TRUE(bucket->put(key, span_of("evil")));
  }
  Machine fresh(bucket);
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  EXPECT_EQ(keys_of(*fresh.local), (std::set<std::string>{"manifest.json", pack_key(saved, 0)}));
  EXPECT_FALSE(fs::exists(fs::path(fresh.dir.path()).parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(outside));
}

// Records of the bucket's manifest that name files they do not own (another
// snapshot's pack, paths out of the store, no file a store could hold) are
// left out as the manifest is read, each with a line; nothing they name is
// read, and a snapshot of theirs dropped later cannot delete what it named.
TEST(Restore, ManifestRecordsNamingFilesTheyDoNotOwnAreLeftOut) {
  const std::string other = "snapshots/" + Uuid::new_v4()->to_string() + "/";
  struct Case {
    const char* name;
    std::string file;  // "=": the pack of the good snapshot
    bool in_tensor;    // the per-tensor filename rather than the pack_file
  };
  const Case cases[] = {
      {"another snapshot's pack", "=", false},
      {"parent of the root", "../../escaped.pack", false},
      {"an absolute path to a file that exists", "/etc/passwd", false},
      {"dot-dot to a file that exists", "snapshots/x/../../../../../../../../etc/passwd", false},
      {"backslashes", "..\\..\\escaped.pack", false},
      {"a NUL byte", other + std::string("rank_0.pack\0/../../x", 20), false},
      {"a very long key", other + std::string(5000, 'z'), false},
      {"an empty key", "", false},
      {"the root itself", ".", false},
      {"the manifest", "manifest.json", false},
      {"a tensor file outside", "/etc/passwd", true},
      {"a tensor file of another snapshot", other + "w.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = std::make_shared<MemoryStorage>();
    const Uuid saved = mirrored(bucket, 1)[0];
    Manifest manifest = manifest_in(*bucket);
    Snapshot crafted = manifest.snapshots[0];
    crafted.id = *Uuid::new_v4();
    crafted.step = 1;
    const std::string file = c.file == "=" ? pack_key(saved, 0) : c.file;
    if (c.in_tensor) {
      crafted.ranks.at(0).tensors.at(0).filename = file;
    } else {
      crafted.ranks.at(0).pack_file = file;
    }
    manifest.snapshots.push_back(crafted);
    ASSERT_TRUE(bucket->put("manifest.json", span_of(*manifest_to_json(manifest))));

    Machine fresh(bucket);
    CaptureStderr();
    ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[Tarnwick] Snapshot " + crafted.id.to_string() +
                       " (step 1) in the bucket's manifest names '"),
              std::string::npos) << log;
    EXPECT_NE(log.find("which is not a file of its own snapshots/" + crafted.id.to_string() + "/; it is left out"),
              std::string::npos) << log;
    const std::vector<SnapshotInfo> listed = fresh.coordinator->list_snapshots();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, saved);
    EXPECT_EQ(keys_of(*fresh.local), (std::set<std::string>{"manifest.json", pack_key(saved, 0)}));
    EXPECT_FALSE(fs::exists(fs::path(fresh.dir.path()).parent_path() / "escaped.pack"));
  }
}

// Packs in the bucket that are not what the manifest says (cut short,
// empty, another snapshot's, another rank's records) leave their snapshot
// out, and every snapshot built on it, each with its reason; the rest is
// restored and loads.
TEST(Restore, PacksThatDoNotHoldWhatTheManifestSaysAreLeftOut) {
  struct Case {
    const char* name;
    std::function<void(MemoryStorage&, const std::vector<Uuid>&)> damage;
    const char* reason;
  };
  const auto pack = [](MemoryStorage& bucket, const Uuid& id) { return *bucket.get(pack_key(id, 0)); };
  const Case cases[] = {
      {"cut short", [&](MemoryStorage& b, const std::vector<Uuid>& ids) {
         ReusedBytes bytes = pack(b, ids[1]);
         bytes.resize(kPackHeaderSize + 8);
         ASSERT_TRUE(b.put(pack_key(ids[1], 0), bytes));
       }, "rank_0.pack"},
      {"empty", [&](MemoryStorage& b, const std::vector<Uuid>& ids) {
         ASSERT_TRUE(b.put(pack_key(ids[1], 0), ByteSpan()));
       }, "has no pack header"},
      {"swapped with another snapshot's", [&](MemoryStorage& b, const std::vector<Uuid>& ids) {
         const ReusedBytes a = pack(b, ids[1]), other = pack(b, ids[2]);
         ASSERT_TRUE(b.put(pack_key(ids[1], 0), other));
         ASSERT_TRUE(b.put(pack_key(ids[2], 0), a));
       }, "belongs to snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = std::make_shared<MemoryStorage>();
    const std::vector<Uuid> saved = mirrored(bucket, 4);  // one full, three deltas on it
    c.damage(*bucket, saved);
    Machine fresh(bucket);
    CaptureStderr();
    ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[Tarnwick] Snapshot " + saved[1].to_string() + " (step 1) of the bucket's manifest is left out: "),
              std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    std::set<Uuid> listed;
    for (const SnapshotInfo& info : fresh.coordinator->list_snapshots()) listed.insert(info.id);
    EXPECT_FALSE(listed.contains(saved[1]));
    EXPECT_TRUE(listed.contains(saved[0]));
    expect_loads_bit_exact(fresh);
    fresh.reopen();
    EXPECT_EQ(fresh.coordinator->list_snapshots().size(), listed.size())
        << "start-up does not take the left-out files for a crash's leftovers";
  }
}

// Restoring into a store that holds snapshots the bucket does not name would
// hide them: refused, the store unchanged.
TEST(Restore, AStoreWithSnapshotsTheBucketDoesNotNameIsNotRestoredOver) {
  auto bucket = std::make_shared<MemoryStorage>();
  Machine machine(bucket);
  for (std::uint64_t step = 0; step < 3; ++step) machine.save(step);
  ASSERT_TRUE(machine.coordinator->sync_now());
  for (std::uint64_t step = 3; step < 6; ++step) machine.save(step);
  const ReusedBytes before = *machine.local->get("manifest.json");
  const Result<bool> restored = machine.coordinator->restore_from_remote();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(),
            "Invalid configuration: restore_from_remote: this store holds 3 snapshot(s) the bucket's manifest does "
            "not name (the newest at step 5); restoring would hide them. To keep them, mirror them first "
            "(sync_now); to continue from the bucket, restore into an empty store directory");
  EXPECT_EQ(*machine.local->get("manifest.json"), before);
  EXPECT_EQ(machine.coordinator->load_latest()->second.at("w"), state(5)[0].data);
  ASSERT_TRUE(machine.coordinator->sync_now());
  EXPECT_EQ(machine.coordinator->restore_from_remote(), true) << "once mirrored, nothing is hidden";
  EXPECT_EQ(machine.coordinator->list_snapshots().size(), 6u);
}

// A bucket manifest that is not a manifest fails the restore with the
// Serialization error before anything local changes.
TEST(Restore, AManifestThatDoesNotReadChangesNothing) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"cut short", "{\"format_version\": 2, \"snaps"},
      {"empty", ""},
      {"only padding", std::string(4096, '\0')},
      {"not an object", "[1, 2, 3]"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10)},
      {"a snapshot with a bad id", "{\"format_version\": 2, \"world_size\": 1, \"snapshots\": [{\"id\": \"../x\"}]}"},
      {"a NUL inside the text", std::string("{\"format_version\": 2,\0 \"snapshots\": []}", 38)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = std::make_shared<MemoryStorage>();
    mirrored(bucket, 1);
    ASSERT_TRUE(bucket->put("manifest.json", span_of(c.text)));
    Machine here(bucket);
    here.save(7);
    const std::set<std::string> before = keys_of(*here.local);
    const ReusedBytes manifest_before = *here.local->get("manifest.json");
    const Result<bool> restored = here.coordinator->restore_from_remote();
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().display().starts_with(
        "Serialization error: the bucket's manifest.json does not read: "))
        << restored.error().display();
    EXPECT_EQ(keys_of(*here.local), before);
    EXPECT_EQ(*here.local->get("manifest.json"), manifest_before);
    EXPECT_EQ(here.coordinator->list_snapshots().size(), 1u);
  }
}

// --- Over the loopback S3 server, through the fault proxy ------------------

// A bucket the syncer and restore reach through the fault proxy, and the
// same bucket reached directly, to see what it holds.
struct ProxiedBucket {
  explicit ProxiedBucket(LoopbackS3& server)
      : proxy(server.port()),
        config(server.config(proxy.endpoint())),
        remote(std::make_shared<S3Storage>(config, std::make_shared<HttpClient>())) {
    S3Config plain = server.config();
    plain.prefix = config.prefix;
    direct = std::make_shared<S3Storage>(plain, std::make_shared<HttpClient>());
  }
  FaultProxy proxy;
  S3Config config;
  std::shared_ptr<S3Storage> remote;
  std::shared_ptr<S3Storage> direct;
};

struct ProxyFault {
  const char* name;
  const char* method;
  Fault fault;
  int times;
  const char* path_has;
  const char* query_has;
  // nullptr: the operation succeeds; otherwise how its error begins.
  const char* error;
};

// Transient faults on the way to the bucket are retried and the bucket ends
// equal to the store; persistent ones make sync_now fail, with the bucket's
// manifest left as it was, and the next sync_now repairs everything.
TEST(RemoteSyncerOverS3, FaultsAreRetriedAndPersistentOnesReported) {
  TW_REQUIRE_LOOPBACK_S3(server);
  const std::string failed = "Storage backend error: Remote sync failed: Storage backend error: ";
  const ProxyFault cases[] = {
      {"503 on a pack", "PUT", Fault::SlowDown, 1, ".pack", "", nullptr},
      {"a reset while a pack is sent", "PUT", Fault::ResetMidRequest, 2, ".pack", "", nullptr},
      {"no answer to a pack", "PUT", Fault::Drop, 1, ".pack", "", nullptr},
      {"500 on the manifest", "PUT", Fault::InternalError, 2, "manifest.json", "", nullptr},
      {"429 on the listing twice", "GET", Fault::TooManyRequests, 2, "", "list-type", nullptr},
      {"the listing cut short", "GET", Fault::TruncatedBody, 1, "", "list-type", nullptr},
      {"the listing reset twice", "GET", Fault::ResetMidResponse, 2, "", "list-type", nullptr},
      {"the listing late", "GET", Fault::SlowFirstByte, 1, "", "list-type", nullptr},
      {"the bucket's manifest cut short", "GET", Fault::TruncatedBody, 1, "manifest.json", "", nullptr},
      {"503 on a DELETE", "DELETE", Fault::SlowDown, 1, "", "", nullptr},
      {"no answer to a DELETE", "DELETE", Fault::Drop, 2, "", "", nullptr},
      {"503 on a pack every time", "PUT", Fault::SlowDown, 3, ".pack", "", "S3 HTTP 503: "},
      {"a pack refused", "PUT", Fault::AccessDenied, 1, ".pack", "", "S3 HTTP 403: "},
      {"503 on the manifest every time", "PUT", Fault::SlowDown, 3, "manifest.json", "", "S3 HTTP 503: "},
      {"the listing failing every time", "GET", Fault::InternalError, 3, "", "list-type", "S3 HTTP 500: "},
  };
  for (const ProxyFault& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedBucket bucket(*server);
    Machine machine(bucket.remote, 100, kSmallRetention);
    for (std::uint64_t step = 0; step < 3; ++step) machine.save(step);
    CaptureStderr();
    ASSERT_TRUE(machine.coordinator->sync_now());
    for (std::uint64_t step = 3; step < 5; ++step) machine.save(step);  // drops 0 and 1: deletes
    const ReusedBytes mirrored_manifest = *bucket.direct->get("manifest.json");
    bucket.proxy.inject(c.method, c.fault, c.times, c.query_has, c.path_has);
    const Result<void> synced = machine.coordinator->sync_now();
    GetCapturedStderr();
    EXPECT_EQ(bucket.proxy.faults_left(), 0) << "every fault was met";
    if (c.error == nullptr) {
      ASSERT_TRUE(synced) << synced.error().display();
      expect_mirror(*bucket.direct, *machine.local);
      continue;
    }
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().display().starts_with(failed + c.error)) << synced.error().display();
    EXPECT_EQ(*bucket.direct->get("manifest.json"), mirrored_manifest)
        << "the manifest names nothing that did not arrive";
    CaptureStderr();
    ASSERT_TRUE(machine.coordinator->sync_now()) << "the next sync repairs it";
    GetCapturedStderr();
    expect_mirror(*bucket.direct, *machine.local);
  }
}

// A restore through transient faults ends with every snapshot bit-exact; one
// that fails leaves the store's manifest and catalogue as they were (only
// whole objects of the bucket were added), and the next restore completes it.
TEST(RestoreOverS3, FaultsAreRetriedAndAFailedRestoreChangesNothing) {
  TW_REQUIRE_LOOPBACK_S3(server);
  const ProxyFault cases[] = {
      {"503 on the manifest", "GET", Fault::SlowDown, 1, "manifest.json", "", nullptr},
      {"the manifest cut short twice", "GET", Fault::TruncatedBody, 2, "manifest.json", "", nullptr},
      {"the manifest reset", "GET", Fault::ResetMidResponse, 1, "manifest.json", "", nullptr},
      {"a pack reset twice", "GET", Fault::ResetMidResponse, 2, ".pack", "", nullptr},
      {"a pack cut short", "GET", Fault::TruncatedBody, 1, ".pack", "", nullptr},
      {"no answer for a pack", "GET", Fault::Drop, 1, ".pack", "", nullptr},
      {"a pack late", "GET", Fault::SlowFirstByte, 1, ".pack", "", nullptr},
      {"503 on the manifest every time", "GET", Fault::SlowDown, 3, "manifest.json", "",
       "Storage backend error: S3 HTTP 503: "},
      {"the manifest refused", "GET", Fault::AccessDenied, 1, "manifest.json", "",
       "Storage backend error: S3 HTTP 403: "},
      {"a pack cut short every time", "GET", Fault::TruncatedBody, 3, ".pack", "",
       "Storage backend error: S3 read error: "},
      {"a pack refused", "GET", Fault::AccessDenied, 1, ".pack", "", "Storage backend error: S3 HTTP 403: "},
  };
  for (const ProxyFault& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedBucket bucket(*server);
    CaptureStderr();
    mirrored(bucket.direct, 4);
    Machine here(bucket.remote);
    const std::set<std::string> keys_before = keys_of(*here.local);
    bucket.proxy.inject(c.method, c.fault, c.times, c.query_has, c.path_has);
    const Result<bool> restored = here.coordinator->restore_from_remote();
    GetCapturedStderr();
    EXPECT_EQ(bucket.proxy.faults_left(), 0) << "every fault was met";
    if (c.error == nullptr) {
      ASSERT_TRUE(restored) << restored.error().display();
      EXPECT_TRUE(*restored);
      EXPECT_EQ(here.coordinator->list_snapshots().size(), 4u);
      EXPECT_EQ(manifest_in(*here.local).snapshots, manifest_in(*bucket.direct).snapshots);
      expect_loads_bit_exact(here);
      continue;
    }
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().display().starts_with(c.error)) << restored.error().display();
    EXPECT_FALSE(*here.local->exists("manifest.json")) << "the store's manifest is written last";
    EXPECT_TRUE(here.coordinator->list_snapshots().empty());
    for (const std::string& key : keys_of(*here.local)) {
      if (keys_before.contains(key)) continue;
      const Result<ReusedBytes> there = bucket.direct->get(key);
      ASSERT_TRUE(there) << key;
      EXPECT_EQ(*here.local->get(key), *there) << key << ": only whole objects";
    }
    CaptureStderr();
    const Result<bool> again = here.coordinator->restore_from_remote();
    GetCapturedStderr();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(here.coordinator->list_snapshots().size(), 4u);
    expect_loads_bit_exact(here);
  }
}

}  // namespace
}  // namespace tarnwick
