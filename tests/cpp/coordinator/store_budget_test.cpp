/*
 * Checks how a Core keeps a store under its byte budget and refuses a save its disk cannot hold.
 * TightStorage lets a test set the free space LocalStorage reports, either as a number or by the
 * presence of one file. BudgetFixture builds a Core over a scratch directory with synchronous
 * saves, all of them full, and each save writes one 64 KiB tensor of random bytes under a new
 * UUID. The tests then read the surviving steps from the catalogue's current manifest.
 */
#include "coordinator/store_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "coordinator/core.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

// The local store with a free-space figure the test chooses.
class TightStorage : public LocalStorage {
 public:
  using LocalStorage::LocalStorage;
  // Starts at the largest uint64, so free space never holds a save back until a test lowers it.
  std::atomic<std::uint64_t> free{~std::uint64_t{0}};
  // While this file exists, only 4096 bytes are free.
  std::string filling;
  Result<std::optional<std::uint64_t>> free_bytes(std::string_view) override {
    // An empty name skips this check. Otherwise the report drops to 4096 only while that file is
    // on disk, so deleting the file brings back the figure in free.
    if (!filling.empty() && *exists(filling)) return std::uint64_t{4096};
    return free.load();
  }
};

// Random bytes: every snapshot of them is about 64 KiB, full or not.
std::vector<TensorData> random_tensors(std::uint64_t seed) {
  // Seeding with the step gives each save different bytes. 16384 float32 elements of 4 bytes each
  // make the 65536 bytes resized below.
  TensorData t;
  t.name = "w";
  t.shape = {16384};
  t.dtype = "float32";
  t.data.resize(65536);
  std::mt19937_64 random(seed);
  for (std::uint8_t& byte : t.data) byte = static_cast<std::uint8_t>(random());
  std::vector<TensorData> tensors;
  tensors.push_back(std::move(t));
  return tensors;
}

struct BudgetFixture {
  ScratchDir dir;
  std::shared_ptr<TightStorage> storage = std::make_shared<TightStorage>(dir.path());
  std::shared_ptr<Core> core;

  explicit BudgetFixture(RetentionPolicy retention) {
    CoordinatorConfig config;
    // Synchronous saves mean that each fixture.save returns after its snapshot is recorded in the
    // manifest that steps() reads.
    config.async_save = false;
    config.retention = retention;
    config.lineage.rollback_interval_steps = 0;
    Manifest manifest = *open_manifest(*storage, config);
    core = std::make_shared<Core>(config, storage, manifest);
    core->save_unlink_budget = std::chrono::milliseconds(50);
  }

  Result<Uuid> save(std::uint64_t step) {
    const Uuid id = *Uuid::new_v4();
    // TRY_VOID passes a failed save back as this Result's error, which the refusal test inspects.
    TRY_VOID(core->save_sync(id, step, random_tensors(step), {}));
    return id;
  }

  std::vector<std::uint64_t> steps() {
    std::vector<std::uint64_t> out;
    for (const Snapshot& s : core->catalogue->current().manifest.snapshots) out.push_back(s.step);
    return out;
  }
};

RetentionPolicy every_save_full(std::optional<std::uint64_t> budget) {
  RetentionPolicy retention;
  retention.full_snapshot_every_steps = 0;
  // These tests make only a few saves, so the cap of 100 full snapshots is never reached and only
  // max_store_bytes decides what is dropped.
  retention.max_full_snapshots = 100;
  retention.max_store_bytes = budget;
  return retention;
}

TEST(StoreBudget, APinnedSnapshotOutlivesTheBudgetAndTheNewestAlwaysStays) {
  // 210 << 10 is 215040 bytes. Three snapshots of about 68 KiB (69632 bytes each, 208896 together)
  // fit, and a fourth would not.
  BudgetFixture fixture(every_save_full(210 << 10));  // room for three of 68 KiB
  const Uuid first = *fixture.save(1);
  {
    // While step 1 is pinned, steps 2 and 3 are dropped in its place, which leaves 1, 4, 5. Once
    // the guard leaves scope, saving 6 drops step 1.
    const PinGuard reading = fixture.core->inflight->pin({first});
    for (std::uint64_t step = 2; step <= 5; ++step) ASSERT_TRUE(fixture.save(step));
    EXPECT_EQ(fixture.steps(), (std::vector<std::uint64_t>{1, 4, 5}));
  }
  ASSERT_TRUE(fixture.save(6));
  EXPECT_EQ(fixture.steps(), (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST(StoreBudget, ASaveShortOfRoomFailsBeforeWritingAndTheNextOneSucceeds) {
  BudgetFixture fixture(every_save_full(std::nullopt));
  ASSERT_TRUE(fixture.save(1));
  const std::string manifest_before = [&] {
    ReusedBytes bytes = *fixture.storage->get("manifest.json");
    return std::string(bytes.begin(), bytes.end());
  }();
  // 4096 bytes is far below the roughly 64 KiB the previous snapshot wrote, so the save must be
  // refused before anything is written.
  fixture.storage->free = 4096;

  const Result<Uuid> refused = fixture.save(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TarnwickError::Kind::Io);
  EXPECT_EQ(refused.error().os_errno(), ENOSPC);
  EXPECT_NE(refused.error().text().find("Not enough free space to save step 2: a full snapshot needs about "),
            std::string::npos);
  EXPECT_NE(refused.error().text().find(" bytes (what the previous one wrote, and the manifest) and 4096 are "
                                        "free on the store's disk; nothing was written"),
            std::string::npos);
  ReusedBytes after = *fixture.storage->get("manifest.json");
  EXPECT_EQ(std::string(after.begin(), after.end()), manifest_before);
  EXPECT_EQ(fixture.storage->list("snapshots")->size(), 1u);

  // With the space back, the same step saves, which shows the refusal left nothing behind.
  fixture.storage->free = ~std::uint64_t{0};
  ASSERT_TRUE(fixture.save(2));
  EXPECT_EQ(fixture.steps(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(StoreBudget, ASaveShortOfRoomDeletesWhatAForcedMergeSetAsideBeforeDroppingAnything) {
  BudgetFixture fixture(every_save_full(std::nullopt));
  ASSERT_TRUE(fixture.save(1));
  ASSERT_TRUE(fixture.storage->put("snapshots/folded/rank_0.pack", ReusedBytes(1 << 20)));
  const Result<std::optional<std::string>> set_aside = fixture.storage->set_aside("snapshots/folded/rank_0.pack");
  ASSERT_TRUE(set_aside && *set_aside);
  const std::string aside = **set_aside;
  fixture.core->set_aside_files->add(aside);
  // The disk now reads as full until the set-aside file is gone, so step 2 can only be saved by
  // deleting that file, not by dropping step 1.
  fixture.storage->filling = aside;

  ASSERT_TRUE(fixture.save(2));
  EXPECT_EQ(fixture.steps(), (std::vector<std::uint64_t>{1, 2})) << "step 1 was not dropped for room";
  EXPECT_FALSE(*fixture.storage->exists(aside));
}

}  // namespace
}  // namespace tarnwick
