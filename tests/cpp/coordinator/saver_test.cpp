/*
 * Tests overlapped saves, where save_tensors receives a copier callable in place of tensors.
 * GatedCopy holds the copy at a known point: the copier signals started, blocks until go is set,
 * then returns its configurable result. The tests check that save_tensors returns before the copy
 * and that wait_copied and destruction both wait for it. They also check that a failed copy fails
 * only its own save, and that without async_save the copy runs inside the call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "coordinator/coordinator.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using CopyTiming = Coordinator::CopyTiming;

std::vector<TensorData> one_tensor(std::uint8_t fill) {
  TensorData t;
  t.name = "w";
  t.shape = {4096};
  t.dtype = "uint8";
  t.data.assign(4096, fill);
  std::vector<TensorData> tensors;
  tensors.push_back(std::move(t));
  return tensors;
}

std::unique_ptr<Coordinator> open_async(const ScratchDir& dir) {
  CoordinatorConfig config;
  config.async_save = true;
  return *Coordinator::create(std::make_shared<LocalStorage>(dir.path()), config);
}

// A copy that runs only once the test lets it, and says when it started.
struct GatedCopy {
  // Each promise can be fulfilled once, so one GatedCopy serves a single copier call.
  std::promise<void> started, go;
  // Shared so the copier thread can wait on go while the test holds the promise that sets it.
  std::shared_future<void> go_future = go.get_future().share();
  // Returns one tensor filled with 7 unless a case replaces it.
  std::function<Result<std::vector<TensorData>>()> result = [] { return Result<std::vector<TensorData>>(one_tensor(7)); };

  Coordinator::TensorCopier copier() {
    return [this] {
      started.set_value();
      go_future.wait();
      return result();
    };
  }
};

TEST(OverlappedSave, ReturnsBeforeTheCopyAndWaitCopiedWaitsForIt) {
  ScratchDir dir;
  auto coordinator = open_async(dir);
  GatedCopy copy;
  // The id comes back while the copy is still held at the gate.
  const Result<Uuid> id = coordinator->save_tensors(3, copy.copier(), {}, CopyTiming::Overlapped, 4096);
  ASSERT_TRUE(id);
  copy.started.get_future().wait();
  // wait_copied runs on another thread, so the test can see it still blocked after 100 ms.
  auto waited = std::async(std::launch::async, [&] { coordinator->wait_copied(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  copy.go.set_value();
  EXPECT_EQ(waited.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(coordinator->flush());
  const Result<LoadedTensors> loaded = coordinator->load(*id);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at("w").front(), 7);
  coordinator->wait_copied();  // none in flight: returns at once
}

TEST(OverlappedSave, AFailedCopyFailsItsSaveOnlyAndRecordsNothing) {
  struct Case {
    const char* name;
    std::function<Result<std::vector<TensorData>>()> copy;
    const char* reported;
  };
  const Case cases[] = {
      {"an error", [] { return Result<std::vector<TensorData>>(Err(TarnwickError::delta("torn"))); },
       "Storage backend error: Background save failed: Delta error: torn"},
      {"an exception", []() -> Result<std::vector<TensorData>> { throw std::runtime_error("boom"); },
       "Storage backend error: Background save failed: save thread panicked: boom"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    auto coordinator = open_async(dir);
    GatedCopy copy;
    copy.result = c.copy;
    ASSERT_TRUE(coordinator->save_tensors(1, copy.copier(), {}, CopyTiming::Overlapped)) << c.name;
    copy.go.set_value();
    coordinator->wait_copied();
    const Result<void> flushed = coordinator->flush();
    ASSERT_FALSE(flushed) << c.name;
    EXPECT_EQ(flushed.error().display(), c.reported) << c.name;
    // The failed save records no snapshot.
    EXPECT_TRUE(coordinator->list_snapshots().empty()) << c.name;
    // A later save still succeeds, so the failure stays with the one save.
    ASSERT_TRUE(coordinator->save_tensors(2, one_tensor(1), {})) << c.name;
    ASSERT_TRUE(coordinator->flush()) << c.name;
    EXPECT_EQ(coordinator->list_snapshots().size(), 1u) << c.name;
  }
}

// Closing the store while the copy runs finishes the save first.
TEST(OverlappedSave, DestroyingTheCoordinatorWaitsForTheCopyAndTheSave) {
  ScratchDir dir;
  auto coordinator = open_async(dir);
  GatedCopy copy;
  ASSERT_TRUE(coordinator->save_tensors(5, copy.copier(), {}, CopyTiming::Overlapped));
  copy.started.get_future().wait();
  // Sets go 50 ms later while reset is blocking, so the destructor has to wait for both the copy
  // and the save.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    copy.go.set_value();
  });
  coordinator.reset();
  release.join();
  // Reopening the directory shows the save at step 5 was recorded.
  auto reopened = open_async(dir);
  const std::vector<SnapshotInfo> listed = reopened->list_snapshots();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().step, 5u);
}

// Without the background saver an overlapped save is a blocking one.
TEST(OverlappedSave, WithoutTheSaverTheCopyIsMadeBeforeTheCallReturns) {
  ScratchDir dir;
  CoordinatorConfig config;
  config.async_save = false;
  auto coordinator = *Coordinator::create(std::make_shared<LocalStorage>(dir.path()), config);
  bool copied = false;
  // With async_save off, the copier has already run when save_tensors returns.
  ASSERT_TRUE(coordinator->save_tensors(
      0, [&] { copied = true; return Result<std::vector<TensorData>>(one_tensor(2)); }, {}, CopyTiming::Overlapped));
  EXPECT_TRUE(copied);
  EXPECT_EQ(coordinator->list_snapshots().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
