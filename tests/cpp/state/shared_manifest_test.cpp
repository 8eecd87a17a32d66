/*
 * Tests SharedManifest, which holds the manifest in memory and writes each edit through to
 * storage. edit leaves both the held manifest and the stored one unchanged unless the change and
 * the write both succeed. replace swaps in another manifest and moves the generation on, unless
 * that manifest equals the one already held. edit_unless_replaced skips its change when the
 * generation has moved since the caller read it. FaultyStorage over MemoryStorage lets a test make
 * the write fail.
 */
#include "state/shared_manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "storage/faulty_storage.h"
#include "storage/memory_storage.h"

namespace tarnwick {
namespace {

// Each record gets a fresh random id and a single rank 0 whose pack lives under that id's
// directory.
Snapshot record(std::uint64_t step, bool finalized = true) {
  Snapshot s;
  s.id = *Uuid::new_v4();
  s.step = step;
  s.finalized = finalized;
  RankEntry rank;
  rank.pack_file = "snapshots/" + s.id.to_string() + "/rank_0.pack";
  s.ranks.emplace(0, rank);
  return s;
}

Manifest manifest_of(SnapshotList snapshots) {
  Manifest m;
  m.snapshots = std::move(snapshots);
  return m;
}

// The catalogue starts with steps 1 and 2. on_disk reads the stored manifest back, and add edits
// in one more finalized record.
struct Catalogue {
  std::shared_ptr<FaultyStorage> storage = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  SharedManifest catalogue{manifest_of({record(1), record(2)})};

  Manifest on_disk() { return **read_manifest(*storage); }
  Result<void> add(std::uint64_t step) {
    return catalogue.edit(*storage, [&](Manifest& m) {
      m.snapshots.push_back(record(step));
      return Result<void>{};
    });
  }
};

TEST(SharedManifest, AnEditThatFailsChangesNothing) {
  struct Case {
    const char* name;
    std::function<Result<void>(Catalogue&)> edit;
  };
  const Case cases[] = {
      {"the change refuses", [](Catalogue& c) {
         return c.catalogue.edit(*c.storage, [](Manifest& m) -> Result<void> {
           m.snapshots.pop_back();
           m.dropped_snapshots.push_back(*Uuid::new_v4());
           return Err(TarnwickError::invalid_config("no"));
         });
       }},
      {"the write fails", [](Catalogue& c) {
         // Fails the very next put_parts, which is the one made by the edit's write.
         c.storage->fail_call(StorageOp::PutParts, c.storage->calls(StorageOp::PutParts) + 1,
                              TarnwickError::io(ENOSPC));
         return c.add(3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue store;
    // This first add stores a manifest, so there is a stored version to compare against
    // afterwards.
    ASSERT_TRUE(store.add(3));
    const SharedManifest::View before = store.catalogue.current();
    const Manifest disk_before = store.on_disk();
    // In the first case the change function had already altered the manifest before it refused,
    // and none of that may show.
    EXPECT_FALSE(c.edit(store));
    EXPECT_EQ(store.catalogue.current().manifest, before.manifest);
    EXPECT_EQ(store.on_disk(), disk_before);
  }
}

TEST(SharedManifest, AnEditDecidedOnAReplacedCatalogueStandsDown) {
  Catalogue store;
  const std::uint64_t seen = store.catalogue.current().generation;

  // Reading back what the catalogue already holds replaces nothing.
  store.catalogue.replace(store.catalogue.current().manifest);
  EXPECT_EQ(store.catalogue.current().generation, seen);

  const Manifest restored = manifest_of({record(7)});
  // A manifest that differs moves the generation on, so seen is now out of date.
  store.catalogue.replace(restored);
  bool ran = false;
  // The bool is true only when the edit ran. Here it is false, and the change function is never
  // called.
  Result<bool> edited = store.catalogue.edit_unless_replaced(seen, *store.storage, [&](Manifest&) {
    ran = true;
    return Result<void>{};
  });
  ASSERT_TRUE(edited);
  EXPECT_FALSE(*edited);
  EXPECT_FALSE(ran);
  EXPECT_EQ(store.catalogue.current().manifest, restored);

  // Given the current generation, the edit goes ahead and is written to storage.
  edited = store.catalogue.edit_unless_replaced(store.catalogue.current().generation, *store.storage,
                                                [](Manifest& m) {
                                                  m.snapshots.clear();
                                                  return Result<void>{};
                                                });
  ASSERT_TRUE(edited);
  EXPECT_TRUE(*edited);
  EXPECT_TRUE(store.on_disk().snapshots.empty());
}

TEST(SharedManifest, ARecordChangedInPlaceIsWrittenAfresh) {
  Catalogue store;
  ASSERT_TRUE(store.add(3));  // the texts of finalized records are kept from here on
  const Manifest copy = store.catalogue.current().manifest;
  ASSERT_TRUE(store.catalogue.edit(*store.storage, [](Manifest& m) {
    m.snapshots[1].metadata["note"] = "changed";
    return Result<void>{};
  }));
  // The stored manifest shows the in-place change rather than the text kept for that record
  // earlier.
  EXPECT_EQ(store.on_disk().snapshots[1].metadata.at("note"), "changed");
  EXPECT_TRUE(copy.snapshots[1].metadata.empty()) << "a copy taken before keeps its record";
  EXPECT_EQ(store.on_disk(), store.catalogue.current().manifest);
}

}  // namespace
}  // namespace tarnwick
