/*
 * Tests unlink_snapshots, which removes the files of snapshots that the manifest already lists as
 * dropped. Each Store holds a scratch local storage, a pending-delete queue, an in-flight pin set
 * and a catalogue. add() writes one snapshot's pack, or its per-tensor object, and marks the
 * snapshot dropped. The tests check which files go, which keys are queued, and how pins either
 * delay the removal or cancel it within the time budget.
 */
#include "merger/unlink.h"

#include <gtest/gtest.h>

#include <thread>

#include "format/pack.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

struct Store {
  ScratchDir dir;
  LocalStorage storage{dir.path()};
  // An enabled queue; DisabledQueueDropsKeys builds one with false to compare.
  PendingDeletes pending{true};
  std::shared_ptr<InFlight> inflight = InFlight::create();
  SharedManifest catalogue{Manifest{}};

  // A snapshot with a pack on disk (and, if legacy, a per-tensor object).
  Snapshot add(bool legacy = false) {
    Snapshot s;
    s.id = *Uuid::new_v4();
    RankEntry rank;
    const std::uint8_t byte = 7;
    if (legacy) {
      TensorEntry t;
      t.name = "w";
      t.filename = snapshot_directory(s.id) + "/w.bin";
      EXPECT_TRUE(storage.put(*t.filename, ByteSpan(&byte, 1)));
      rank.tensors.push_back(t);
    } else {
      // Rank 0's pack, the same key that pack_key gives the merger.
      rank.pack_file = pack_key(s.id, 0);
      EXPECT_TRUE(storage.put(*rank.pack_file, ByteSpan(&byte, 1)));
    }
    s.ranks.emplace(0, rank);
    // edit goes through storage, so the dropped list is both in memory and in the stored manifest
    // before unlink runs.
    EXPECT_TRUE(catalogue.edit(storage, [&](Manifest& m) {
      mark_dropped(m, {s});
      return Result<void>{};
    }));
    return s;
  }

  std::vector<Uuid> dropped() {
    return catalogue.current().manifest.dropped_snapshots;
  }

  bool directory_exists(const Snapshot& s) { return *storage.exists(snapshot_directory(s.id)); }
};

// Keys are queued in snapshot order: pack, legacy tensor object, pack. The third is queued even
// though its file is already gone. Afterwards the dropped list is empty.
TEST(Unlink, DeletesFilesQueuesKeysAndRemovesDirectories) {
  Store store;
  const std::vector<Snapshot> snapshots{store.add(), store.add(/*legacy=*/true), store.add()};
  // A pack already deleted by hand is still queued for the remote.
  ASSERT_TRUE(store.storage.remove(*snapshots[2].ranks.at(0).pack_file));
  unlink_snapshots(store.storage, store.catalogue, store.pending, *store.inflight, snapshots, 30s);
  for (const Snapshot& s : snapshots) EXPECT_FALSE(store.directory_exists(s));
  EXPECT_EQ(store.pending.take_all(),
            (std::vector<std::string>{*snapshots[0].ranks.at(0).pack_file,
                                      *snapshots[1].ranks.at(0).tensors[0].filename,
                                      *snapshots[2].ranks.at(0).pack_file}));
  EXPECT_TRUE(store.dropped().empty());
}

// A pin on one snapshot keeps all three. The warning counts 3, no directory is removed and no key
// is queued.
TEST(Unlink, ReadersThatOutlastTheBudgetKeepEveryFile) {
  Store store;
  const std::vector<Snapshot> snapshots{store.add(), store.add(), store.add()};
  const PinGuard reader = store.inflight->pin({snapshots[1].id});
  testing::internal::CaptureStderr();
  unlink_snapshots(store.storage, store.catalogue, store.pending, *store.inflight, snapshots, 1s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Tarnwick] 3 dropped snapshot(s) are still being read after 1s; leaving their files "
            "rather than unlinking under the reader\n");
  for (const Snapshot& s : snapshots) EXPECT_TRUE(store.directory_exists(s));
  EXPECT_TRUE(store.pending.take_all().empty());
  // Still listed, so that start-up deletes them rather than adopting them.
  EXPECT_EQ(store.dropped(), (std::vector<Uuid>{snapshots[0].id, snapshots[1].id, snapshots[2].id}));
}

// The pin is released after 200 ms, well within the 600 s budget. unlink waits for it and then
// deletes.
TEST(Unlink, DeletesAsSoonAsTheLastReaderLetsGo) {
  Store store;
  const std::vector<Snapshot> snapshots{store.add()};
  auto reader = std::make_optional(store.inflight->pin({snapshots[0].id}));
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    reader.reset();
  });
  unlink_snapshots(store.storage, store.catalogue, store.pending, *store.inflight, snapshots, 600s);
  release.join();
  EXPECT_FALSE(store.directory_exists(snapshots[0]));
}

// A disabled queue takes no keys, yet the unlink itself still runs.
TEST(Unlink, DisabledQueueDropsKeys) {
  Store store;
  PendingDeletes disabled(false);
  unlink_snapshots(store.storage, store.catalogue, disabled, *store.inflight, {store.add()}, 1s);
  EXPECT_TRUE(disabled.take_all().empty());
}

}  // namespace
}  // namespace tarnwick
