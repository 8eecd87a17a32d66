// The mirror and the restore, with a bucket in memory standing in for the
// remote, and over the loopback S3 server through the fault proxy.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "coordinator/coordinator.h"
#include "format/manifest_json.h"
#include "format/pack.h"
#include "storage/faulty_storage.h"
#include "storage/http.h"
#include "storage/local_storage.h"
#include "storage/loopback_s3.h"
#include "storage/memory_storage.h"
#include "runtime/reused_buffers.h"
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

std::string text_of(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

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

TEST(SyncPrefix, CopiesWhatIsMissingAndOnlyWholeObjects) {
  MemoryStorage source, destination;
  for (const char* key : {"snapshots/a/rank_0.pack", "snapshots/b/rank_0.pack", "snapshots/b/.tmpAb12Cd",
                          "manifest.json"}) {
    ASSERT_TRUE(source.put(key, span_of(key)));
  }
  ASSERT_TRUE(destination.put("snapshots/a/rank_0.pack", span_of("already there")));
  CaptureStderr();
  ASSERT_TRUE(sync_prefix_skipping(source, destination, "snapshots", {}));
  EXPECT_EQ(GetCapturedStderr(), "[Tarnwick sync] Copied 1 files, skipped 1 (prefix: 'snapshots')\n");
  EXPECT_EQ(keys_of(destination), (std::set<std::string>{"snapshots/a/rank_0.pack", "snapshots/b/rank_0.pack"}))
      << "a temporary file of an interrupted write is never copied";
  EXPECT_EQ(text_of(*destination.get("snapshots/a/rank_0.pack")), "already there")
      << "presence is judged by existence alone";

  ASSERT_TRUE(destination.put("manifest.json", span_of("old")));
  CaptureStderr();
  ASSERT_TRUE(sync_prefix_skipping(source, destination, "manifest.json", {}));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(text_of(*destination.get("manifest.json")), "manifest.json") << "one object, copied again";
  MemoryStorage empty;
  EXPECT_TRUE(sync_prefix_skipping(empty, destination, "manifest.json", {})) << "nothing to copy";
}

// The nudge is queued, so later saves may land before the syncer runs: a
// count of saves one short of a multiple pushes nothing, a multiple pushes
// at least everything saved up to it.
TEST(RemoteSyncer, EveryNthSaveMirrorsPacksThenTheManifest) {
  for (const std::uint64_t every : {0u, 1u, 3u}) {
    for (const std::uint64_t saves : {every == 0 ? 4 : every - 1, every}) {
      SCOPED_TRACE(testing::Message() << "every " << every << ", " << saves << " saves");
      auto bucket = std::make_shared<MemoryStorage>();
      std::set<std::string> local_keys;
      {
        Machine machine(bucket, every);
        for (std::uint64_t step = 0; step < saves; ++step) machine.save(step);
        local_keys = keys_of(*machine.local);
        machine.coordinator.reset();  // the syncer finishes what is queued, and adds nothing
      }
      if (every == 0 || saves < every) {
        EXPECT_TRUE(keys_of(*bucket).empty());
      } else {
        EXPECT_EQ(keys_of(*bucket), local_keys);
      }
    }
  }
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

// The deletes unlinking queues live in memory: a failed DELETE, or a
// process killed before its next sync, loses them. sync_now makes up for
// them from what the store no longer has.
TEST(RemoteSyncer, SyncNowDeletesWhatTheStoreLostEvenWhenItsDeletesWereLost) {
  auto bucket = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  Machine machine(bucket, 100, kSmallRetention);
  for (std::uint64_t step = 0; step < 3; ++step) machine.save(step);
  ASSERT_TRUE(machine.coordinator->sync_now());
  for (std::uint64_t step = 3; step < 5; ++step) machine.save(step);  // drops 0 and 1
  for (std::uint64_t nth = 1; nth <= 2; ++nth) bucket->fail_call(StorageOp::Remove, nth);
  CaptureStderr();
  ASSERT_TRUE(machine.coordinator->sync_now());
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("2 of 2 deleted checkpoints could not be removed"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be removed", log.find("2 of 2") + 30), std::string::npos)
      << "the second attempt succeeded: " << log;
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

// A snapshot dropped after a periodic sync copied its pack and before the
// bucket's manifest ever named it; the process died before telling the
// bucket. Its id is still on the store's dropped list: start-up queues its
// packs for the bucket.
TEST(RemoteSyncer, StartUpQueuesTheDeletesOfSnapshotsAnEarlierRunDropped) {
  auto bucket = std::make_shared<MemoryStorage>();
  Machine machine(bucket, 100, kSmallRetention);
  const Uuid first = machine.save(0);
  machine.save(1);
  machine.save(2);
  ASSERT_TRUE(machine.coordinator->sync_now());
  ReusedBytes named = *bucket->get("manifest.json");
  while (!named.empty() && named.back() == 0) named.pop_back();
  Manifest without_first = *manifest_from_json(named);
  erase_if(without_first.snapshots, [&](const Snapshot& s) { return s.id == first; });
  ASSERT_TRUE(bucket->put("manifest.json", span_of(*manifest_to_json(without_first))));

  machine.save(3);  // drops the first, whose delete dies with the process
  ReusedBytes local_manifest = *machine.local->get("manifest.json");
  while (!local_manifest.empty() && local_manifest.back() == 0) local_manifest.pop_back();
  ASSERT_EQ(manifest_from_json(local_manifest)->dropped_snapshots, std::vector<Uuid>{first});
  machine.reopen();
  CaptureStderr();
  ASSERT_TRUE(machine.coordinator->sync_now());
  GetCapturedStderr();
  EXPECT_EQ(keys_of(*bucket), keys_of(*machine.local));
}

// A restore cut short leaves the store with part of what the bucket names;
// started again, the store may take the packs that came for its own (start-
// up adopts them) and save on. Until a restore completes, sync_now deletes
// nothing it has not pulled.
TEST(RemoteSyncer, AnIncompleteRestoreKeepsSyncNowFromDeletingWhatItDidNotPull) {
  auto inner = std::make_shared<MemoryStorage>();
  std::vector<Uuid> saved;
  {
    // Full snapshots only: start-up adopts whichever pack came.
    Machine lost(inner, 100, RetentionPolicy{.max_full_snapshots = 4, .max_deltas_per_full = 0,
                                             .full_snapshot_every_steps = 5000, .max_total_snapshots = 4});
    for (std::uint64_t step = 0; step < 4; ++step) saved.push_back(lost.save(step));
    ASSERT_TRUE(lost.coordinator->sync_now());
  }
  auto bucket = std::make_shared<FaultyStorage>(inner);
  Machine fresh(bucket);
  bucket->fail_call(StorageOp::Get, 3);  // the manifest, one pack, then a failure
  CaptureStderr();
  ASSERT_FALSE(fresh.coordinator->restore_from_remote());
  EXPECT_TRUE(*fresh.local->exists(kRestoreMarkerKey));
  fresh.reopen();
  ASSERT_EQ(fresh.coordinator->list_snapshots().size(), 1u) << "the pack that came was adopted";
  fresh.save(10);
  ASSERT_TRUE(fresh.coordinator->sync_now());
  EXPECT_NE(GetCapturedStderr().find("[Tarnwick sync] A restore of this store did not complete; nothing is deleted "
                                     "from the remote until one does\n"),
            std::string::npos);
  for (const Uuid& id : saved) EXPECT_TRUE(*bucket->exists(pack_key(id, 0))) << id.to_string();
  EXPECT_FALSE(*bucket->exists(kRestoreMarkerKey));

  CaptureStderr();
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  GetCapturedStderr();
  EXPECT_FALSE(*fresh.local->exists(kRestoreMarkerKey));
}

// A bucket that mirrors another store (a machine that came up without its
// store and saved before restoring) keeps that store's objects.
TEST(RemoteSyncer, ABucketMirroringAnotherStoreKeepsItsObjects) {
  auto bucket = std::make_shared<MemoryStorage>();
  const std::vector<Uuid> theirs = mirrored(bucket, 2);
  const std::string orphan = pack_key(*Uuid::new_v4(), 0);  // named by no manifest
  ASSERT_TRUE(bucket->put(orphan, ReusedBytes(10, 1)));
  Machine other(bucket);
  other.save(0);
  ASSERT_TRUE(other.coordinator->sync_now());
  for (const Uuid& id : theirs) EXPECT_TRUE(*bucket->exists(pack_key(id, 0)));
  EXPECT_FALSE(*bucket->exists(orphan));
  EXPECT_EQ(*bucket->get("manifest.json"), *other.local->get("manifest.json"));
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
  EXPECT_EQ(GetCapturedStderr(), "[Tarnwick sync] Copied 5 files, skipped 0 (prefix: '')\n");
  ASSERT_EQ(fresh.coordinator->list_snapshots().size(), 5u);
  EXPECT_EQ(fresh.coordinator->load(saved.back())->at("w"), state(4)[0].data);
  EXPECT_EQ(*fresh.local->get("manifest.json"), *bucket->get("manifest.json"));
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
  CoordinatorConfig config;
  config.async_save = false;
  auto without_bucket = *Coordinator::create(fresh.local, config);
  EXPECT_EQ(without_bucket->restore_from_remote(), false);
}

TEST(Restore, SnapshotsWhosePacksDidNotArriveAreLeftOut) {
  auto bucket = std::make_shared<MemoryStorage>();
  const std::vector<Uuid> saved = mirrored(bucket, 3);
  ASSERT_TRUE(bucket->remove(pack_key(saved[2], 0)));
  Machine fresh(bucket);
  CaptureStderr();
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  EXPECT_TRUE(GetCapturedStderr().ends_with(
      "[Tarnwick] 1 snapshot(s) named by the remote manifest                  did not arrive with it and "
      "were left out; resuming from what did.\n"));
  EXPECT_EQ(fresh.coordinator->list_snapshots().size(), 2u);
  ReusedBytes written = *fresh.local->get("manifest.json");
  while (!written.empty() && written.back() == 0) written.pop_back();
  EXPECT_EQ(manifest_from_json(written)->snapshots.size(), 2u);
}

// The bucket is untrusted input: its listing may name any key and its
// manifest any file. Each case runs against a bucket that otherwise holds
// one good snapshot; nothing lands outside the store, the good snapshot is
// restored, and what was left out is said in one line.
TEST(Restore, HostileKeysInTheBucketAreLeftOutAndListed) {
  const fs::path outside = fs::temp_directory_path() / ("tarnwick-outside-" + Uuid::new_v4()->to_string());
  const std::string dir = "snapshots/" + Uuid::new_v4()->to_string() + "/";
  struct Case {
    const char* name;
    std::string key;
    std::string shown;  // how the line names it; "-": not named (never pulled, never listed)
  };
  const std::string long_name(300, 'x');
  const std::string very_long(5000, 'y');
  const Case cases[] = {
      {"parent of the root", "../escaped", "'../escaped'"},
      {"absolute", outside.string() + "/abs", "'" + outside.string() + "/abs'"},
      {"dot-dot through snapshots", "snapshots/../../escaped", "'snapshots/../../escaped'"},
      {"dot-dot below a snapshot", dir + "../../x", "'" + dir + "../../x'"},
      {"empty component", "a//b", "'a//b'"},
      {"not a snapshot id", "snapshots/not-a-uuid/rank_0.pack", "'snapshots/not-a-uuid/rank_0.pack'"},
      {"upper-case id", "snapshots/" + Uuid::new_v4()->to_string().replace(0, 8, "ABCDEF12") + "/rank_0.pack", ""},
      {"backslashes", dir + "..\\..\\back", "'" + dir + "..\\\\..\\\\back'"},
      {"a NUL byte", dir + std::string("nul\0byte", 8), "'" + dir + "nul\\x00byte'"},
      {"a control byte", dir + "line\nbreak", "'" + dir + "line\\x0abreak'"},
      {"a name longer than a file name", dir + long_name, "'" + dir + long_name.substr(0, 60)},
      {"a very long key", dir + very_long, "'" + dir + very_long.substr(0, 60)},
      {"a temporary file", dir + ".tmpAb12Cd", "-"},
      {"outside snapshots", "notes.txt", "'notes.txt'"},
      {"a snapshot directory itself", "snapshots/" + Uuid::new_v4()->to_string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = std::make_shared<MemoryStorage>();
    const Uuid saved = mirrored(bucket, 1)[0];
    ASSERT_TRUE(bucket->put(c.key, span_of("evil")));
    Machine fresh(bucket);
    CaptureStderr();
    ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
    const std::string log = GetCapturedStderr();
    const std::string line = "[Tarnwick] Left out 1 object(s) of the bucket that are not part of a store: ";
    const std::size_t at = log.find(line);
    if (c.shown == "-") {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      ASSERT_NE(at, std::string::npos) << log;
      const std::string listed = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
      if (!c.shown.empty()) {
        EXPECT_TRUE(listed.starts_with(c.shown)) << listed;
      }
      EXPECT_LE(listed.size(), 200u) << "a long key is cut short in the line";
      EXPECT_TRUE(log.ends_with("\n"));
    }
    EXPECT_EQ(keys_of(*fresh.local), (std::set<std::string>{"manifest.json", pack_key(saved, 0)}));
    EXPECT_FALSE(fs::exists(fs::path(fresh.dir.path()).parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(fresh.coordinator->list_snapshots().size(), 1u);
  }

  // Many at once: the line names the first five and says there are more.
  auto bucket = std::make_shared<MemoryStorage>();
  mirrored(bucket, 1);
  for (const Case& c : cases) ASSERT_TRUE(bucket->put(c.key, span_of("evil")));
  Machine fresh(bucket);
  CaptureStderr();
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("[Tarnwick] Left out " + std::to_string(std::size(cases) - 1) + " object(s) of the bucket"),
            std::string::npos) << log;
  EXPECT_NE(log.find(", ...\n"), std::string::npos) << log;
}

// Records of the bucket's manifest that name files outside the store, or
// no file a store could hold: the snapshot is left out as one whose files
// did not arrive, and no such file is read.
TEST(Restore, ManifestRecordsNamingFilesOutsideTheStoreAreLeftOut) {
  const std::string other = "snapshots/" + Uuid::new_v4()->to_string() + "/";
  struct Case {
    const char* name;
    std::string file;
    bool in_tensor;  // the per-tensor filename rather than the pack_file
  };
  const Case cases[] = {
      {"parent of the root", "../../escaped.pack", false},
      {"an absolute path to a file that exists", "/etc/passwd", false},
      {"dot-dot to a file that exists", "snapshots/x/../../../../../../../../etc/passwd", false},
      {"backslashes", "..\\..\\escaped.pack", false},
      {"a NUL byte", other + std::string("rank_0.pack\0/../../x", 20), false},
      {"a very long key", other + std::string(5000, 'z'), false},
      {"an empty key", "", false},
      {"the root itself", ".", false},
      {"a tensor file outside", "/etc/passwd", true},
      {"a tensor file with dot-dot", "../../escaped.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = std::make_shared<MemoryStorage>();
    const Uuid saved = mirrored(bucket, 1)[0];
    ReusedBytes manifest_bytes = *bucket->get("manifest.json");
    while (!manifest_bytes.empty() && manifest_bytes.back() == 0) manifest_bytes.pop_back();
    Manifest manifest = *manifest_from_json(manifest_bytes);
    Snapshot crafted = manifest.snapshots[0];
    crafted.id = *Uuid::new_v4();
    crafted.step = 1;
    if (c.in_tensor) {
      crafted.ranks.at(0).tensors.at(0).filename = c.file;
    } else {
      crafted.ranks.at(0).pack_file = c.file;
    }
    manifest.snapshots.push_back(crafted);
    const std::string json = *manifest_to_json(manifest);
    ASSERT_TRUE(bucket->put("manifest.json", span_of(json)));

    Machine fresh(bucket);
    CaptureStderr();
    ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[Tarnwick] 1 snapshot(s) named by the remote manifest                  did not arrive with "
                       "it and were left out; resuming from what did.\n"),
              std::string::npos) << log;
    const std::vector<SnapshotInfo> listed = fresh.coordinator->list_snapshots();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, saved);
    EXPECT_EQ(keys_of(*fresh.local), (std::set<std::string>{"manifest.json", pack_key(saved, 0)}));
    EXPECT_FALSE(fs::exists(fs::path(fresh.dir.path()).parent_path() / "escaped.pack"));
  }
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
      {"429 on every existence check of a pack", "HEAD", Fault::TooManyRequests, 3, ".pack", "", nullptr},
      {"the listing cut short", "GET", Fault::TruncatedBody, 1, "", "list-type", nullptr},
      {"the listing reset twice", "GET", Fault::ResetMidResponse, 2, "", "list-type", nullptr},
      {"the listing late", "GET", Fault::SlowFirstByte, 1, "", "list-type", nullptr},
      {"the bucket's manifest cut short", "GET", Fault::TruncatedBody, 1, "manifest.json", "", nullptr},
      {"503 on a DELETE", "DELETE", Fault::SlowDown, 1, "", "", nullptr},
      {"no answer to a DELETE", "DELETE", Fault::Drop, 2, "", "", nullptr},
      {"503 on a pack every time", "PUT", Fault::SlowDown, 3, ".pack", "", "S3 HTTP 503: "},
      {"a pack refused", "PUT", Fault::AccessDenied, 1, ".pack", "", "S3 HTTP 403: "},
      {"503 on the manifest every time", "PUT", Fault::SlowDown, 3, "manifest.json", "", "S3 HTTP 503: "},
      {"the listing refused", "GET", Fault::InternalError, 3, "", "list-type", nullptr},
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
      {"500 on the listing", "GET", Fault::InternalError, 2, "", "list-type", nullptr},
      {"503 on the manifest every time", "GET", Fault::SlowDown, 3, "manifest.json", "",
       "Storage backend error: S3 HTTP 503: "},
      {"the manifest refused", "GET", Fault::AccessDenied, 1, "manifest.json", "",
       "Storage backend error: S3 HTTP 403: "},
      {"a pack cut short every time", "GET", Fault::TruncatedBody, 3, ".pack", "",
       "Storage backend error: S3 read error: "},
      {"a pack refused", "GET", Fault::AccessDenied, 1, ".pack", "", "Storage backend error: S3 HTTP 403: "},
      {"the listing refused", "GET", Fault::AccessDenied, 1, "", "list-type", "Storage backend error: S3 HTTP 403: "},
  };
  for (const ProxyFault& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedBucket bucket(*server);
    CaptureStderr();
    mirrored(bucket.direct, 4);
    Machine here(bucket.remote);
    here.save(100);
    const std::set<std::string> keys_before = keys_of(*here.local);
    const ReusedBytes manifest_before = *here.local->get("manifest.json");
    bucket.proxy.inject(c.method, c.fault, c.times, c.query_has, c.path_has);
    const Result<bool> restored = here.coordinator->restore_from_remote();
    GetCapturedStderr();
    EXPECT_EQ(bucket.proxy.faults_left(), 0) << "every fault was met";
    if (c.error == nullptr) {
      ASSERT_TRUE(restored) << restored.error().display();
      EXPECT_TRUE(*restored);
      EXPECT_EQ(here.coordinator->list_snapshots().size(), 4u);
      EXPECT_EQ(*here.local->get("manifest.json"), *bucket.direct->get("manifest.json"));
      expect_loads_bit_exact(here);
      continue;
    }
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().display().starts_with(c.error)) << restored.error().display();
    EXPECT_EQ(*here.local->get("manifest.json"), manifest_before);
    const std::vector<SnapshotInfo> listed = here.coordinator->list_snapshots();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].step, 100u);
    for (const std::string& key : keys_of(*here.local)) {
      if (keys_before.contains(key) || key == kRestoreMarkerKey) continue;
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
    EXPECT_FALSE(*here.local->exists(kRestoreMarkerKey));
  }
}

}  // namespace
}  // namespace tarnwick
