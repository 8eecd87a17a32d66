/*
 * Tests the delta merger on a store built by MergeFixture, whose saves notify the merger. Each
 * test saves steps, lets the merger act, then checks three things: the chain of full snapshots and
 * deltas in the manifest, the files left in the store, and what loads back. Merges come from the
 * stride or max_chain settings in the background, or from the caller through merge_now. drain is
 * the point after which every queued merge has run. Pins taken through the in-flight set hold
 * merges back.
 */
#include "merger/merger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "format/pack.h"
#include "format/store_keys.h"
#include "storage/temp_file.h"
#include "merger/merge_fixture.h"

namespace tarnwick::merge_test {
namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A store whose saves notify a merger.
struct MergerFixture : MergeFixture {
  // Runs after MergeFixture's constructor has built core, so merge_store() already has the storage
  // and catalogue to hand to the merger.
  explicit MergerFixture(MergerSettings settings) {
    core->merger = *DeltaMerger::start(merge_store(), settings);
  }

  // Lets the merger finish every queued command, then starts a new one.
  void drain(MergerSettings settings) {
    // The old merger is reset before the new one starts, so whatever it had queued is done by the
    // time the test checks the store.
    core->merger.reset();
    core->merger = *DeltaMerger::start(merge_store(), settings);
  }

  // "F" for a full snapshot, "D" for a delta, with its step.
  std::string chain() {
    // A snapshot with a base_snapshot_id counts as a delta. A full snapshot at step 0 with deltas
    // at 1 and 2 gives "F0 D1 D2 ", trailing space included.
    std::string out;
    for (const Snapshot& s : snapshots()) {
      out += s.base_snapshot_id ? "D" : "F";
      out += std::to_string(s.step) + " ";
    }
    return out;
  }
};

// With stride 3, the third delta since the last merge absorbs the earlier ones. Steps 1 and 2 are
// kept; step 3 leaves F0 D3 and deletes d1's and d2's packs; steps 4 and 5 make three deltas again
// and leave F0 D5.
TEST(Merger, StrideMergesDropTheDeltasTheNewestSupersedes) {
  const MergerSettings settings{.stride = 3, .max_chain = 10};
  MergerFixture store(settings);
  store.save(0);
  const Uuid d1 = store.save(1);
  const Uuid d2 = store.save(2);
  store.drain(settings);
  EXPECT_EQ(store.chain(), "F0 D1 D2 ");
  store.save(3);
  store.drain(settings);
  EXPECT_EQ(store.chain(), "F0 D3 ");
  EXPECT_FALSE(store.files().contains(pack_key(d1, 0)));
  EXPECT_FALSE(store.files().contains(pack_key(d2, 0)));
  // The manifest written to storage must match the catalogue in memory after the merge.
  EXPECT_EQ(store.manifest_on_disk().snapshots, store.snapshots());
  store.save(4);
  store.save(5);
  store.drain(settings);
  EXPECT_EQ(store.chain(), "F0 D5 ") << "and so on, every three deltas";
}

// The pin on d1 stops the merge that step 2 would start. Once the guard is gone, step 3's notify
// folds D1, D2 and D3 into D3.
TEST(Merger, AReaderPostponesTheStrideMergeToTheNextNotify) {
  const MergerSettings settings{.stride = 2, .max_chain = 10};
  MergerFixture store(settings);
  store.save(0);
  const Uuid d1 = store.save(1);
  {
    const PinGuard reader = store.core->inflight->pin({d1});
    store.save(2);
    store.drain(settings);
    EXPECT_EQ(store.chain(), "F0 D1 D2 ");
  }
  store.save(3);
  store.drain(settings);
  EXPECT_EQ(store.chain(), "F0 D3 ");
}

// Two deltas stay below max_chain 3; the third folds the chain into a single full snapshot at step
// 3. That snapshot loads the same tensors as the delta did and records the three folded deltas in
// its metadata.
TEST(Merger, AChainOfMaxChainDeltasIsFolded) {
  const MergerSettings settings{.stride = 100, .max_chain = 3};
  MergerFixture store(settings);
  for (std::uint64_t step = 0; step <= 2; ++step) store.save(step);
  store.drain(settings);
  EXPECT_EQ(store.chain(), "F0 D1 D2 ");
  // Saved without a merger, so that reading it first cannot block the merge.
  store.core->merger.reset();
  const Uuid newest = store.save(3);
  const std::map<std::string, ReusedBytes> expected = store.load(newest);
  store.core->merger = *DeltaMerger::start(store.merge_store(), settings);
  // The save ran with no merger attached, so the new merger gets notified by hand.
  store.core->merger->notify();
  store.drain(settings);
  ASSERT_EQ(store.chain(), "F3 ");
  EXPECT_EQ(store.load(store.snapshots()[0].id), expected);
  EXPECT_EQ(store.snapshots()[0].metadata.at("merged_deltas"), "3");
}

// In the first case, the reader leaves after 300 ms, inside the 600 s budget, and merge_now folds
// into F1. In the second, the reader stays past the 1 s budget, merge_now fails with the
// stand-down error, and the chain is untouched.
TEST(Merger, MergeNowWaitsForReadersAndStandsDownAfterItsBudget) {
  for (const bool reader_leaves : {true, false}) {
    SCOPED_TRACE(reader_leaves ? "the reader leaves" : "the reader stays");
    const MergerSettings settings{.stride = 100, .max_chain = 100,
                                  .forced_budget = reader_leaves ? 600s : 1s};
    MergerFixture store(settings);
    const Uuid base = store.save(0);
    store.save(1);
    // Held in an optional so the other thread can drop the pin partway through merge_now.
    auto reader = std::make_optional(store.core->inflight->pin({base}));
    std::thread leave([&] {
      std::this_thread::sleep_for(300ms);
      if (reader_leaves) reader.reset();
    });
    const Result<bool> merged = store.core->merger->merge_now();
    leave.join();
    if (reader_leaves) {
      EXPECT_EQ(merged, true) << merged.error().display();
      EXPECT_EQ(store.chain(), "F1 ");
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().display(),
                "Storage backend error: Forced merge stood down after 1s: the snapshots it"
                " would fold are still being read, or a "
                "rank never finalized one of them");
      EXPECT_EQ(store.chain(), "F0 D1 ");
    }
  }
}

// merge_now must remove the folded snapshots' directories before it returns. The later drain waits
// for the byte removal that runs afterwards; then no temp file is left at the store root.
TEST(Merger, MergeNowRemovesTheFoldedSnapshotsAtOnceAndTheirBytesAfterAnswering) {
  const MergerSettings settings{.stride = 100, .max_chain = 100};
  MergerFixture store(settings);
  const Uuid base = store.save(0);
  const Uuid delta = store.save(1);
  ASSERT_EQ(store.core->merger->merge_now(), true);
  for (const Uuid& id : {base, delta}) {
    EXPECT_FALSE(std::filesystem::exists(store.dir / snapshot_directory(id))) << id.to_string();
  }
  store.drain(settings);
  for (const auto& entry : std::filesystem::directory_iterator(store.dir.path())) {
    EXPECT_FALSE(is_temp_file_name(entry.path().filename().string())) << entry.path();
  }
}

// With no full snapshot, merge_now fails with checkpoint_not_found. A lone full snapshot has
// nothing to fold, so it answers false and leaves the chain as it was.
TEST(Merger, MergeNowWithNothingToMergeSucceedsWithFalse) {
  MergerFixture store({});
  EXPECT_EQ(store.core->merger->merge_now(), Err(TarnwickError::checkpoint_not_found("No full snapshot")));
  store.save(0);
  EXPECT_EQ(store.core->merger->merge_now(), false);
  EXPECT_EQ(store.chain(), "F0 ");
}

TEST(Merger, AFailedCheckIsReportedAndTheThreadCarriesOn) {
  const MergerSettings settings{.stride = 2, .max_chain = 10};
  MergerFixture store(settings);
  store.save(0);
  store.save(1);
  store.drain(settings);
  // The save's own pack and manifest writes succeed; the stride merge's fails.
  store.storage->fail_call(StorageOp::PutParts, store.storage->calls(StorageOp::PutParts) + 3,
                           TarnwickError::io(EIO));
  // The failed stride merge only prints to stderr. The chain stays F0 D1 D2 both in memory and on
  // disk, and step 3's merge still succeeds, which shows the merger thread kept running.
  CaptureStderr();
  store.save(2);
  store.drain(settings);
  EXPECT_EQ(GetCapturedStderr(),
            "[Tarnwick merger] stride merge error: " + TarnwickError::io(EIO).display() + "\n");
  EXPECT_EQ(store.chain(), "F0 D1 D2 ");
  EXPECT_EQ(store.manifest_on_disk().snapshots, store.snapshots());
  store.save(3);
  store.drain(settings);
  EXPECT_EQ(store.chain(), "F0 D3 ");
}

}  // namespace
}  // namespace tarnwick::merge_test
