/*
 * Tests Core's synchronous save path and the coordinator's release of idle buffers. CoreFixture
 * opens a manifest over a FaultyStorage that wraps LocalStorage in a scratch directory. It builds
 * a Core with async_save forced off, so save runs save_sync on the calling thread and results are
 * visible at once. Tests then read the in-memory catalogue through kinds(), inject storage
 * failures, pin a snapshot as a reader would, or check the process-wide idle buffers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "coordinator/coordinator.h"
#include "coordinator/core.h"
#include "format/pack.h"
#include "runtime/reused_buffers.h"
#include "storage/faulty_storage.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// One float32 tensor of 2048 elements in 8192 bytes. The bytes depend on step, so each save stores
// different data.
std::vector<TensorData> tensors_for(std::uint64_t step) {
  TensorData t;
  t.name = "w";
  t.shape = {2048};
  t.dtype = "float32";
  t.data.resize(8192);
  for (std::size_t i = 0; i < t.data.size(); ++i) t.data[i] = static_cast<std::uint8_t>(i * 7 + step);
  std::vector<TensorData> tensors;
  tensors.push_back(std::move(t));
  return tensors;
}

struct CoreFixture {
  ScratchDir dir;
  std::shared_ptr<FaultyStorage> storage =
      std::make_shared<FaultyStorage>(std::make_shared<LocalStorage>(dir.path()));
  std::shared_ptr<Core> core;

  // Forces synchronous saving whatever the config says; the open_manifest result is dereferenced,
  // so the fixture expects it to succeed.
  explicit CoreFixture(CoordinatorConfig config = {}) {
    config.async_save = false;
    Manifest manifest = *open_manifest(*storage, config);
    core = std::make_shared<Core>(config, storage, manifest);
  }

  // Uses a fresh random id per save; a save_sync error returns early through TRY_VOID.
  Result<Uuid> save(std::uint64_t step) {
    const Uuid id = *Uuid::new_v4();
    TRY_VOID(core->save_sync(id, step, tensors_for(step), {}));
    return id;
  }

  // "F" for a full snapshot, "D" for a delta, in manifest order.
  std::string kinds() {
    std::string out;
    for (const Snapshot& s : core->catalogue->current().manifest.snapshots) out += s.base_snapshot_id ? "D" : "F";
    return out;
  }
};

TEST(SavePath, ChoosesTheBaseByStepGapAndDeltaCount) {
  struct Case {
    const char* name;
    std::uint64_t full_every_steps, max_deltas_per_full;
    std::vector<std::uint64_t> steps;
    std::string kinds;
  };
  // With a gap limit of 5000, step 4999 after full 0 is a delta, while 5000 starts a new full.
  // With at most 2 deltas per full, step 3 becomes a full.
  const Case cases[] = {
      {"a step gap just under the limit is a delta", 5000, 10, {0, 4999, 5000}, "FDF"},
      {"the delta count starts a new full", 5000, 2, {0, 1, 2, 3}, "FDDF"},
      {"a lower step uses the base", 5000, 10, {100, 50}, "FD"},
      {"a limit of 0 makes every save full", 0, 10, {0, 1}, "FF"},
  };
  for (const Case& c : cases) {
    CoordinatorConfig config;
    config.retention.full_snapshot_every_steps = c.full_every_steps;
    config.retention.max_deltas_per_full = c.max_deltas_per_full;
    CoreFixture fixture(config);
    for (std::uint64_t step : c.steps) ASSERT_TRUE(fixture.save(step)) << c.name;
    EXPECT_EQ(fixture.kinds(), c.kinds) << c.name;
  }
}

TEST(SavePath, FailedPackWriteLeavesTheManifestUntouched) {
  CoreFixture fixture;
  ASSERT_TRUE(fixture.save(0));
  // Fails only the next PutParts call, counted from those made so far, with OS error 28. Both the
  // in-memory and the stored manifest must still list only the first snapshot.
  fixture.storage->fail_call(StorageOp::PutParts, fixture.storage->calls(StorageOp::PutParts) + 1,
                             TarnwickError::io(28));
  const Result<Uuid> failed = fixture.save(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "IO error: No space left on device (os error 28)");
  EXPECT_EQ(fixture.kinds(), "F");
  const Manifest on_disk = *open_manifest(*fixture.storage, fixture.core->config);
  EXPECT_EQ(on_disk.snapshots.size(), 1u);
}

TEST(SavePath, RetentionUnlinksOnceTheReaderLetsGoOrLeavesFilesAfterTheBudget) {
  CoordinatorConfig config;
  config.retention.max_total_snapshots = 1;
  config.retention.full_snapshot_every_steps = 0;  // every save full
  // Runs twice: once with a reader that lets go within the unlink budget, and once with a reader
  // that outlasts it.
  for (const bool reader_leaves : {true, false}) {
    CoreFixture fixture(config);
    fixture.core->save_unlink_budget = reader_leaves ? 600s : 1s;
    const Uuid first = *fixture.save(1);
    // Pins the first snapshot as a reader would; resetting the optional releases the pin.
    auto reader = std::make_optional(fixture.core->inflight->pin({first}));
    std::thread release;
    if (reader_leaves) {
      // Releases after 200 ms, well inside the 600 s budget, while save(2) may be waiting to
      // unlink.
      release = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        reader.reset();
      });
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fixture.save(2));
    const std::string log = testing::internal::GetCapturedStderr();
    if (release.joinable()) release.join();
    // Either way the manifest has already dropped the first snapshot; only the unlinking of its
    // files differs.
    EXPECT_EQ(fixture.kinds(), "F");
    const bool pack_left = *fixture.storage->exists(pack_key(first, 0));
    if (reader_leaves) {
      EXPECT_FALSE(pack_left);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(pack_left);
      EXPECT_EQ(log,
                "[Tarnwick] 1 dropped snapshot(s) are still being read after 1s; leaving their "
                "files rather than unlinking under the reader\n");
    }
  }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Saves keep freed large buffers for the next save; a process that closes
// its last store gets that memory back.
TEST(SavePath, ClosingTheLastCoordinatorFreesTheIdleLargeBuffers) {
  ScratchDir dir;
  CoordinatorConfig config;
  config.async_save = true;
  auto coordinator = *Coordinator::create(std::make_shared<LocalStorage>(dir.path()), config);
  TensorData big;
  big.name = "w";
  big.dtype = "uint8";
  // 8 << 20 is 8 MiB, one uint8 element per byte.
  big.shape = {8 << 20};
  big.data.resize(8 << 20, 1);
  std::vector<TensorData> tensors;
  tensors.push_back(std::move(big));
  ASSERT_TRUE(coordinator->save_tensors(0, std::move(tensors), {}));
  ASSERT_TRUE(coordinator->flush());
  // After the flush the freed large buffers sit idle in the process pool.
  EXPECT_GT(process_idle_buffers().idle_bytes(), 0u);
  // Destroying the only coordinator must empty that pool.
  coordinator.reset();
  EXPECT_EQ(process_idle_buffers().idle_bytes(), 0u);
}

}  // namespace
}  // namespace tarnwick
