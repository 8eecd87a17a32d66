// The mirror and the restore, with a bucket in memory standing in for the
// remote (the S3 backend has its own tests against a real server).

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "coordinator/coordinator.h"
#include "format/manifest_json.h"
#include "format/pack.h"
#include "storage/faulty_storage.h"
#include "storage/local_storage.h"
#include "storage/memory_storage.h"
#include "runtime/reused_buffers.h"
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

  Machine(std::shared_ptr<StorageBackend> bucket, std::uint64_t every = 100) {
    CoordinatorConfig config;
    config.async_save = false;
    config.lineage.rollback_interval_steps = 0;
    config.remote = std::move(bucket);
    config.sync_every_n_saves = every;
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

TEST(RemoteSyncer, EveryNthSaveMirrorsPacksThenTheManifest) {
  for (const std::uint64_t every : {0u, 1u, 3u}) {
    SCOPED_TRACE(every);
    auto bucket = std::make_shared<MemoryStorage>();
    std::set<std::string> local_keys;
    {
      Machine machine(bucket, every);
      for (std::uint64_t step = 0; step < 4; ++step) machine.save(step);
      local_keys = keys_of(*machine.local);
      machine.coordinator.reset();  // the syncer finishes what is queued
    }
    if (every == 0) {
      EXPECT_TRUE(keys_of(*bucket).empty());
    } else {
      EXPECT_EQ(keys_of(*bucket).size(), every == 1 ? local_keys.size() : 4u) << "the third save's sync";
      EXPECT_TRUE(keys_of(*bucket).contains("manifest.json"));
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

TEST(Restore, TheBucketIsUntrusted) {
  const fs::path outside = fs::temp_directory_path() / ("tarnwick-outside-" + Uuid::new_v4()->to_string());
  auto bucket = std::make_shared<MemoryStorage>();
  const Uuid saved = mirrored(bucket, 1)[0];
  const std::vector<std::string> hostile = {
      "../escaped", outside.string() + "/abs", "snapshots/../../escaped", "snapshots/" + saved.to_string() + "/../../x",
      "a//b", "snapshots/not-a-uuid/rank_0.pack", "snapshots/" + saved.to_string() + "/back\\slash",
      "snapshots/" + saved.to_string() + std::string("/nul\0byte", 9), "snapshots/" + saved.to_string() + "/" + std::string(300, 'x'),
      "snapshots/" + saved.to_string() + "/.tmpAb12Cd", "notes.txt"};
  for (const std::string& key : hostile) ASSERT_TRUE(bucket->put(key, span_of("evil")));
  // A manifest record may name files anywhere too.
  ReusedBytes manifest_bytes = *bucket->get("manifest.json");
  while (!manifest_bytes.empty() && manifest_bytes.back() == 0) manifest_bytes.pop_back();
  Manifest manifest = *manifest_from_json(manifest_bytes);
  Snapshot crafted = manifest.snapshots[0];
  crafted.id = *Uuid::new_v4();
  crafted.ranks.at(0).pack_file = "../../escaped.pack";
  manifest.snapshots.push_back(crafted);
  const std::string json = *manifest_to_json(manifest);
  ASSERT_TRUE(bucket->put("manifest.json", span_of(json)));

  Machine fresh(bucket);
  CaptureStderr();
  ASSERT_EQ(fresh.coordinator->restore_from_remote(), true);
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("[Tarnwick] Left out 10 object(s) of the bucket that are not part of a store: "),
            std::string::npos) << log;
  EXPECT_NE(log.find("[Tarnwick] 1 snapshot(s) named by the remote manifest"), std::string::npos) << log;
  EXPECT_EQ(keys_of(*fresh.local), (std::set<std::string>{"manifest.json", pack_key(saved, 0)}));
  EXPECT_FALSE(fs::exists(fs::path(fresh.dir.path()).parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(fresh.coordinator->list_snapshots().size(), 1u);
}

TEST(Restore, AManifestThatDoesNotReadChangesNothing) {
  auto bucket = std::make_shared<MemoryStorage>();
  mirrored(bucket, 1);
  ASSERT_TRUE(bucket->put("manifest.json", span_of("{\"format_version\": 2, \"snaps")));
  Machine here(bucket);
  here.save(7);
  const std::set<std::string> before = keys_of(*here.local);
  const ReusedBytes manifest_before = *here.local->get("manifest.json");
  const Result<bool> restored = here.coordinator->restore_from_remote();
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().display().starts_with(
      "Serialization error: the bucket's manifest.json does not read: EOF while parsing"))
      << restored.error().display();
  EXPECT_EQ(keys_of(*here.local), before);
  EXPECT_EQ(*here.local->get("manifest.json"), manifest_before);
  EXPECT_EQ(here.coordinator->list_snapshots().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
