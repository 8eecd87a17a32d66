/*
 * Exercises the full merge, which folds a full snapshot and its chain of deltas into a single full
 * snapshot, against a MergeFixture store. Each test saves a chain through the fixture's core,
 * captures what the newest delta loads as, the manifest and the file set, then runs
 * do_full_merge_within on the fixture's merge store with a one-second bound. Successful merges are
 * checked for the merged record, its pack and identical loads. Failed or no-op merges must leave
 * the in-memory manifest, the on-disk manifest and the files unchanged and no snapshot doomed. The
 * fixture's storage can fail or hold a chosen call, which lets saves, loads, pins and a catalogue
 * replacement interleave with a running merge.
 */
#include "merger/full_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <zstd.h>

#include "encoding/payload_reader.h"
#include "format/pack.h"
#include "merger/merge_fixture.h"
#include "state/pack_io.h"

namespace tarnwick::merge_test {
namespace {

using namespace std::chrono_literals;

// Maps each tensor name of the given rank to its storage kind, with "+shuffled" appended when the
// record is shuffled; a shuffled delta yields "DeltaXor+shuffled". The at() call throws if the
// snapshot has no such rank.
std::map<std::string, std::string> kinds_of(const Snapshot& snapshot, std::uint32_t rank = 0) {
  std::map<std::string, std::string> kinds;
  for (const TensorEntry& t : snapshot.ranks.at(rank).tensors) {
    kinds[t.name] = std::string(tensor_storage_name(t.storage)) + (t.shuffled ? "+shuffled" : "");
  }
  return kinds;
}

// Three saves at steps 100, 200 and 300 give a full snapshot and two deltas; the merge must leave
// one full snapshot at step 300.
TEST(FullMerge, TheMergedSnapshotLoadsAsTheNewestDeltaDid) {
  MergeFixture store;
  const Uuid base = store.save(100);
  store.save(200);
  // The stale "merged_deltas" value lets the test see that the merge overwrites it with the real
  // count, 2, adds "full_merge" and keeps "epoch" as it was.
  const Uuid newest = store.save(300, {{"epoch", "3"}, {"merged_deltas", "stale"}});
  ASSERT_EQ(kinds_of(store.snapshots().back()),
            (std::map<std::string, std::string>{{"full", "Full"},
                                                {"moving", "DeltaXor+shuffled"},
                                                {"bytes", "DeltaXor"},
                                                {"frozen", "Skipped"},
                                                {"tied", "Alias"},
                                                {"bf16/w", "DeltaXor+shuffled"},
                                                {"fp16/w", "DeltaXor+shuffled"},
                                                {"fp8/w", "DeltaXor"}}))
      << "the fixture covers every kind of record";
  // Both values are taken before the merge: the expected tensors, and the folded chain whose
  // newest record is compared field by field further down.
  const std::map<std::string, ReusedBytes> expected = store.load(newest);
  const std::vector<Snapshot> folded = store.snapshots();

  ASSERT_EQ(do_full_merge_within(store.merge_store(), 1s), MergeOutcome::Merged);

  const std::vector<Snapshot> after = store.snapshots();
  ASSERT_EQ(after.size(), 1u);
  const Snapshot& merged = after[0];
  EXPECT_EQ(merged.step, 300u);
  // No base id means the merged snapshot is a full one.
  EXPECT_FALSE(merged.base_snapshot_id);
  EXPECT_TRUE(merged.finalized);
  EXPECT_EQ(merged.metadata, (Metadata{{"epoch", "3"}, {"full_merge", "true"}, {"merged_deltas", "2"}}));
  EXPECT_EQ(store.load(merged.id), expected);
  // Every record comes out Full, except the alias, which stays an Alias.
  std::map<std::string, std::string> kinds = kinds_of(merged);
  EXPECT_EQ(kinds.at("tied"), "Alias");
  kinds.erase("tied");
  for (const auto& [name, kind] : kinds) EXPECT_EQ(kind, "Full") << name;
  // Shape, dtypes, quant scale and raw hash come from the newest delta's record, so only the
  // storage changes. The dereference assumes every merged name exists in that record.
  for (const TensorEntry& t : merged.ranks.at(0).tensors) {
    const TensorEntry& before = *std::ranges::find(folded.back().ranks.at(0).tensors, t.name, &TensorEntry::name);
    EXPECT_EQ(std::tie(t.shape, t.dtype, t.original_dtype, t.quant_scale, t.hash_raw),
              std::tie(before.shape, before.dtype, before.original_dtype, before.quant_scale, before.hash_raw))
        << t.name;
  }
  EXPECT_EQ(store.manifest_on_disk().snapshots, after);
  EXPECT_TRUE(store.manifest().dropped_snapshots.empty()) << "no reader held the folded snapshots";
  // Only the manifest and the merged rank-0 pack remain, because no reader pinned the folded
  // snapshots and their packs were deleted.
  EXPECT_EQ(store.files(), (std::set<std::string>{"manifest.json", pack_key(merged.id, 0)}));
  // Dereferencing the result asserts that the merged pack validates against its snapshot id.
  const PackDescriptor descriptor = *check_pack(*store.storage, pack_key(merged.id, 0), merged.id);
  EXPECT_EQ(descriptor.world_size, 1u);
  EXPECT_EQ(descriptor.rank, merged.ranks.at(0));
  EXPECT_FALSE(store.core->inflight->is_doomed(base)) << "the claim is released";
}

// Whether the merge copies stored payloads or decodes and rebuilds them, the merged snapshot must
// load the same tensors.
TEST(FullMerge, CarriedOverPayloadsLoadAsRebuiltOnes) {
  // F and the deltas at the levels a paced saver may have used; the merge
  // writes at the configured level 3. A merge writing uncompressed
  // payloads can carry nothing over and rebuilds every tensor: the slow way.
  struct Case {
    const char* name;
    // The length of the list sets how many snapshots are saved: one full, then one delta per
    // further level.
    std::vector<int> levels;  // F's, then each delta's
  };
  const Case cases[] = {
      {"every save at the configured level", {3, 3, 3}},
      {"deltas at faster levels than F", {3, -1, 1}},
      {"F at a faster level than the newest delta", {-1, 3}},
  };
  for (const Case& c : cases) {
    // Indexed by carry_over, so loaded[false] holds the rebuilt run and loaded[true] the
    // carried-over one.
    std::map<std::string, ReusedBytes> loaded[2];
    for (const bool carry_over : {true, false}) {
      MergeFixture store;
      std::uint64_t step = 100;
      for (const int level : c.levels) {
        // Saves at steps 100, 200, ..., each compressed at its own zstd level.
        ASSERT_TRUE(store.core->save_sync(*Uuid::new_v4(), step, store.state(step), {},
                                          CompressionAlgo::zstd(level)))
            << c.name;
        step += 100;
      }
      const std::vector<Snapshot> folded = store.snapshots();
      MergeStore merge = store.merge_store();
      if (!carry_over) merge.compression = CompressionAlgo::none();
      ASSERT_EQ(do_full_merge_within(merge, 1s), MergeOutcome::Merged) << c.name;
      const Snapshot merged = store.snapshots().back();
      // The merged snapshot records the merge store's compression, whatever levels the saves used.
      EXPECT_EQ(merged.compression, merge.compression) << c.name;
      loaded[carry_over] = store.load(merged.id);

      // Which payloads were carried over shows in their hashes.
      auto record = [](const Snapshot& s, const std::string& name) {
        return *std::ranges::find(s.ranks.at(0).tensors, name, &TensorEntry::name);
      };
      const TensorEntry full = record(merged, "full"), frozen = record(merged, "frozen");
      // An equal hash_compressed means the stored bytes were copied. It must hold exactly when
      // carry_over is true, including the cases where the saves used other levels than the merge.
      EXPECT_EQ(full.hash_compressed == record(folded.back(), "full").hash_compressed, carry_over)
          << c.name << ": the newest delta's Full payload";
      // "frozen" is Skipped in the newest delta, so its stored payload comes from F, the front of
      // the folded chain.
      EXPECT_EQ(frozen.hash_compressed == record(folded.front(), "frozen").hash_compressed, carry_over)
          << c.name << ": F's payload of a tensor the newest delta skipped";
      // Either way the decoded bytes match the newest delta's raw hash.
      EXPECT_EQ(frozen.hash_raw, record(folded.back(), "frozen").hash_raw) << c.name;
      EXPECT_TRUE(check_pack(*store.storage, pack_key(merged.id, 0), merged.id)) << c.name;
    }
    // Guards against the comparison below passing on two empty maps.
    EXPECT_FALSE(loaded[true].empty()) << c.name;
    EXPECT_EQ(loaded[true], loaded[false]) << c.name;
  }
}

// F and two deltas of tensors whose payloads are large enough to be read
// ahead of the merge's tasks: F's for a skipped record and under a delta,
// the newest delta's own. Returns the newest delta.
Uuid save_large_chain(MergeFixture& store) {
  // 1 << 20 floats gives 4 MiB of raw bytes per tensor.
  constexpr std::size_t kFloats = std::size_t{1} << 20;
  ReusedBytes moving = random_floats(kFloats, 1);
  const ReusedBytes frozen = random_floats(kFloats, 2);
  Uuid newest;
  for (std::uint64_t step = 1; step <= 3; ++step) {
    // Each step nudges every float by 1e-4 * (i % 7 + step); at step 1, element 3 gains 4e-4. The
    // small drift makes "moving" a delta, while "frozen" stays unchanged and "full" is fresh
    // random data seeded 10 + step.
    for (std::size_t i = 0; i < kFloats; ++i) {
      float value;
      std::memcpy(&value, moving.data() + 4 * i, 4);
      value += 1e-4f * static_cast<float>(i % 7 + step);
      std::memcpy(moving.data() + 4 * i, &value, 4);
    }
    newest = *Uuid::new_v4();
    // The step-1 save is stored in full; the saves at steps 2 and 3 become deltas of it.
    EXPECT_TRUE(store.core->save_sync(newest, step,
                                      {tensor("full", "float32", random_floats(kFloats, 10 + step)),
                                       tensor("moving", "float32", moving),
                                       tensor("frozen", "float32", frozen)},
                                      {}));
  }
  const Snapshot last = store.snapshots().back();
  EXPECT_EQ(kinds_of(last), (std::map<std::string, std::string>{
                                {"full", "Full"}, {"moving", "DeltaXor+shuffled"}, {"frozen", "Skipped"}}));
  for (const TensorEntry& t : last.ranks.at(0).tensors) {
    if (t.storage != TensorStorage::Skipped) {
      // Each stored payload is at least kReadFromBytes, the size from which the payload reader
      // reads it ahead of the tasks.
      EXPECT_GE(t.compressed_size, PayloadReader::kReadFromBytes) << t.name << " is read ahead";
    }
  }
  return newest;
}

TEST(FullMerge, PayloadsReadAheadOfTheTasksLoadAsTheNewestDeltaDid) {
  // Carried over as they are, or every one decoded and rebuilt.
  for (const bool carry_over : {true, false}) {
    SCOPED_TRACE(carry_over ? "carried over" : "rebuilt");
    MergeFixture store;
    const Uuid newest = save_large_chain(store);
    const std::map<std::string, ReusedBytes> expected = store.load(newest);
    MergeStore merge = store.merge_store();
    if (!carry_over) merge.compression = CompressionAlgo::none();

    ASSERT_EQ(do_full_merge_within(merge, 1s), MergeOutcome::Merged);

    EXPECT_EQ(store.load(store.snapshots().back().id), expected);
  }
}

TEST(FullMerge, AReadFailingAheadOfTheTasksFailsTheMergeAndChangesNothing) {
  // Each read in turn fails on the reader's thread; the merge stops there,
  // with the reads it had made ahead left untaken.
  MergeFixture probe;
  save_large_chain(probe);
  // A probe merge on an identical chain counts how many GetRange calls a successful merge makes,
  // so that each one can be failed in turn below.
  const std::uint64_t before = probe.storage->calls(StorageOp::GetRange);
  ASSERT_EQ(do_full_merge_within(probe.merge_store(), 1s), MergeOutcome::Merged);
  const std::uint64_t reads = probe.storage->calls(StorageOp::GetRange) - before;
  ASSERT_GE(reads, 3u);
  for (std::uint64_t nth = 1; nth <= reads; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth));
    MergeFixture store;
    save_large_chain(store);
    const Manifest manifest = store.manifest();
    const std::set<std::string> files = store.files();
    // Counting from the calls made so far, the nth GetRange of this merge fails with EIO.
    store.storage->fail_call(StorageOp::GetRange, store.storage->calls(StorageOp::GetRange) + nth,
                             TarnwickError::io(EIO));

    const Result<MergeOutcome> merged = do_full_merge_within(store.merge_store(), 1s);

    ASSERT_FALSE(merged);
    // The storage error reaches the caller unchanged.
    EXPECT_EQ(merged.error().display(), TarnwickError::io(EIO).display());
    EXPECT_EQ(store.manifest(), manifest);
    EXPECT_EQ(store.files(), files);
  }
}

// The base has ranks 0 and 1, the newest delta only rank 0; the merged snapshot must keep rank 1
// from the base.
TEST(FullMerge, ARankOnlyInTheBaseIsCarriedOver) {
  MergeFixture store;
  const Uuid base = store.save(100);
  // Rank 1 of the base, written as that rank would have written it.
  CoordinatorConfig rank1_config = store.core->config;
  rank1_config.rank = 1;
  Core rank1(rank1_config, store.storage, store.manifest());
  const Snapshot base_record = store.snapshots().front();
  std::vector<TensorData> rank1_state = {tensor("shard", "float32", random_floats(1024, 9))};
  const ReusedBytes shard = rank1_state[0].data;
  // With no base (nullopt), rank 1's shard is stored in full in the base's directory, at the
  // base's step and creation time.
  Result<RankEntry> entry = rank1.save_rank_tensors(base, snapshot_directory(base), std::nullopt,
                                                    std::move(rank1_state), {}, 100, base_record.created_at);
  ASSERT_TRUE(entry) << entry.error().display();
  // Registers rank 1's entry in the base record, making the base a two-rank snapshot.
  store.change([&](Manifest& m) { m.snapshots.front().ranks.emplace(1, *entry); });
  const Uuid newest = store.save(200);
  const std::map<std::string, ReusedBytes> expected = store.load(newest);

  ASSERT_EQ(do_full_merge_within(store.merge_store(), 1s), MergeOutcome::Merged);

  const Snapshot merged = store.snapshots().front();
  ASSERT_EQ(merged.ranks.size(), 2u);
  EXPECT_EQ(store.load(merged.id), expected);
  for (const std::uint32_t rank : {0u, 1u}) {
    // Both merged packs record a world size of 2.
    EXPECT_EQ(check_pack(*store.storage, pack_key(merged.id, rank), merged.id)->world_size, 2u);
  }
  // A rank-1 reader that starts from the on-disk manifest must find the shard in the merged
  // snapshot's rank-1 pack.
  Core reader(rank1_config, store.storage, store.manifest_on_disk());
  EXPECT_EQ(reader.load(merged.id)->at("shard"), shard);
}

TEST(FullMerge, OutcomesThatChangeNothing) {
  struct Case {
    const char* name;
    // arrange may fill the optional with a pin, so that a reader stays registered while the merge
    // runs.
    std::function<void(MergeFixture&, std::optional<PinGuard>&)> arrange;
    Result<MergeOutcome> outcome;
  };
  const Case cases[] = {
      {"an empty store", [](MergeFixture&, auto&) {},
       Err(TarnwickError::checkpoint_not_found("No full snapshot"))},
      {"a full snapshot without deltas", [](MergeFixture& s, auto&) { s.save(1); }, MergeOutcome::NothingToMerge},
      {"a reader of the base", [](MergeFixture& s, auto& pin) {
         // Pins the base while it is the newest snapshot, before the delta is saved.
         pin.emplace(s.core->inflight->pin({s.save(1)}));
         s.save(2);
       }, MergeOutcome::Blocked},
      {"a reader of a delta", [](MergeFixture& s, auto& pin) {
         s.save(1);
         pin.emplace(s.core->inflight->pin({s.save(2)}));
         s.save(3);
       }, MergeOutcome::Blocked},
      {"a delta still being written by its ranks", [](MergeFixture& s, auto&) {
         s.save(1);
         s.save(2);
         // Marks the newest delta as unfinalized, as if its ranks had not all finished.
         s.change([](Manifest& m) { m.snapshots.back().finalized = false; });
       }, MergeOutcome::Blocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture store;
    // Declared outside arrange so the pin lives through the merge and is released at the end of
    // each case.
    std::optional<PinGuard> pin;
    c.arrange(store, pin);
    const Manifest before = store.manifest();
    const std::set<std::string> files = store.files();
    EXPECT_EQ(do_full_merge_within(store.merge_store(), 1s), c.outcome);
    EXPECT_EQ(store.manifest(), before);
    EXPECT_EQ(store.files(), files);
    // No case may leave a snapshot doomed.
    for (const Snapshot& s : before.snapshots) EXPECT_FALSE(store.core->inflight->is_doomed(s.id));
  }
}

// Returns the first rank-0 record with that name; the dereference assumes the name exists.
const TensorEntry& record_of(const Snapshot& snapshot, const std::string& name) {
  return *std::ranges::find(snapshot.ranks.at(0).tensors, name, &TensorEntry::name);
}

// Flips a byte inside the named tensor's stored payload in the snapshot's pack.
void damage_payload(MergeFixture& store, const Snapshot& snapshot, const std::string& name) {
  const std::string path = store.dir / *snapshot.ranks.at(0).pack_file;
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  // Seeks three bytes into the tensor's stored payload and writes 0xee there.
  std::fseek(file, static_cast<long>(record_of(snapshot, name).offset + 3), SEEK_SET);
  std::fputc(0xee, file);
  std::fclose(file);
}

// How a merge reports that payload: its tensor, snapshot and
// hash_compressed, then what it read.
std::string damage_report(const Snapshot& snapshot, const std::string& name) {
  // Only the prefix is built, because the error goes on with the hash that was read; callers
  // compare it with starts_with.
  return "Integrity check failed: expected the stored payload of '" + name + "' in snapshot " +
         snapshot.id.to_string() + " to hash to " + *record_of(snapshot, name).hash_compressed + ", got ";
}

TEST(FullMerge, FailuresLeaveTheManifestAndEveryFileAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(MergeFixture&)> damage;
    std::function<std::string(MergeFixture&)> error;
  };
  const Case cases[] = {
      {"the manifest write fails", [](MergeFixture& s) {
         // The merged pack is written first, then the manifest.
         s.storage->fail_call(StorageOp::PutParts, s.storage->calls(StorageOp::PutParts) + 2,
                              TarnwickError::io(ENOSPC));
       }, [](MergeFixture&) { return TarnwickError::io(ENOSPC).display(); }},
      {"a delta's payload is damaged",
       [](MergeFixture& s) { damage_payload(s, s.snapshots().back(), "moving"); },
       [](MergeFixture& s) { return damage_report(s.snapshots().back(), "moving"); }},
      {"the base payload of a delta is damaged",
       [](MergeFixture& s) { damage_payload(s, s.snapshots().front(), "moving"); },
       [](MergeFixture& s) { return damage_report(s.snapshots().front(), "moving"); }},
      {"a rank of the newest delta is missing from the base", [](MergeFixture& s) {
         s.change([](Manifest& m) {
           Snapshot& newest = m.snapshots.back();
           // Copies rank 0's entry as rank 3 of the newest delta, a rank the base lacks.
           newest.ranks.emplace(3, newest.ranks.at(0));
         });
       }, [](MergeFixture& s) {
         return "Checkpoint not found: Rank 3 is not in base snapshot " + s.snapshots().front().id.to_string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture store;
    store.save(1);
    store.save(2);
    c.damage(store);
    const Manifest before = store.manifest();
    const Manifest before_on_disk = store.manifest_on_disk();
    const std::set<std::string> files = store.files();
    // Built before the merge, from the records as they stand after the damage.
    const std::string expected = c.error(store);

    const Result<MergeOutcome> merged = do_full_merge_within(store.merge_store(), 1s);

    ASSERT_FALSE(merged);
    EXPECT_TRUE(merged.error().display().starts_with(expected)) << merged.error().display();
    EXPECT_EQ(store.manifest(), before);
    // Both the in-memory manifest and the one on disk must be unchanged.
    EXPECT_EQ(store.manifest_on_disk(), before_on_disk);
    EXPECT_EQ(store.files(), files);
  }
}

// Damages the magic number of the compressed frame half-way into the named
// tensor's payload in the snapshot's pack.
void damage_middle_frame(MergeFixture& store, const Snapshot& snapshot, const std::string& name) {
  const TensorEntry& record = record_of(snapshot, name);
  const std::string path = store.dir / *snapshot.ranks.at(0).pack_file;
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  // Reads the whole compressed payload of the tensor into memory.
  std::vector<unsigned char> payload(record.compressed_size);
  std::fseek(file, static_cast<long>(record.offset), SEEK_SET);
  ASSERT_EQ(std::fread(payload.data(), 1, payload.size(), file), payload.size());
  std::size_t frame = 0;  // the start of the frame that holds the payload's middle byte
  // Walks the zstd frames one by one, stepping past each frame that ends at or before the
  // payload's midpoint. With frames of 30, 30 and 40 bytes in a 100-byte payload, the first ends
  // at 30 ≤ 50 and is passed; the second ends at 60 > 50, so frame stops at 30.
  for (std::size_t length; frame + (length = ZSTD_findFrameCompressedSize(payload.data() + frame,
                                                                          payload.size() - frame)) <=
                           payload.size() / 2;) {
    ASSERT_FALSE(ZSTD_isError(length));
    frame += length;
  }
  std::fseek(file, static_cast<long>(record.offset + frame), SEEK_SET);
  // Inverts the first byte of that frame, the first byte of its magic number.
  std::fputc(payload[frame] ^ 0xff, file);
  std::fclose(file);
}

TEST(FullMerge, ADamagedInputAboveTheReadAheadBoundFailsTheMergeAtOnce) {
  // A tensor whose delta payload alone is more than the reader may hold
  // ahead, and a small one read ahead after it: the task that fails on the
  // first must not leave a read behind that keeps the reader from the
  // second, which the other task waits for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "hundreds of MiB through a sanitizer build take minutes; the release build runs it, and the "
                  "small-payload failure tests cover the same paths here";
#endif
  MergeFixture store;
  std::vector<TensorData> state;
  // "large" holds 44 << 20 floats (176 MiB raw) and "small" 1 << 20 floats (4 MiB raw).
  for (const auto& [name, floats] : {std::pair{"large", std::size_t{44} << 20}, std::pair{"small", std::size_t{1} << 20}}) {
    ReusedBytes bytes(floats * 4);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < floats; ++i) {
      // A linear congruential step. The top 24 bits divided by 2^24 give [0, 1), shifted to [-0.5,
      // 0.5). Both tensors start from the same seed.
      seed = seed * 1664525u + 1013904223u;
      const float value = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
      std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    state.push_back(tensor(name, "float32", bytes));
  }
  // Scales every float by 1.0001 in place and returns a copy of the state, so each call makes the
  // next step's tensors.
  auto next_step = [&state] {
    for (TensorData& t : state) {
      for (std::size_t i = 0; i * 4 < t.data.size(); ++i) {
        float value;
        std::memcpy(&value, t.data.data() + 4 * i, 4);
        value *= 1.0001f;
        std::memcpy(t.data.data() + 4 * i, &value, 4);
      }
    }
    return state;
  };
  const CompressionAlgo fast = CompressionAlgo::zstd(1);
  ASSERT_TRUE(store.core->save_sync(*Uuid::new_v4(), 1, state, {}, fast));
  ASSERT_TRUE(store.core->save_sync(*Uuid::new_v4(), 2, next_step(), {}, fast));
  const Snapshot base = store.snapshots().front();
  const Snapshot newest = store.snapshots().back();
  const TensorEntry& delta = record_of(newest, "large");
  ASSERT_EQ(delta.storage, TensorStorage::DeltaXor);
  // Preconditions of the scenario: the large delta alone exceeds the read-ahead bound, and the
  // small payload is big enough to be read ahead.
  ASSERT_GT(delta.compressed_size, PayloadReader::kReadAheadBytes);
  ASSERT_GE(record_of(newest, "small").compressed_size, PayloadReader::kReadFromBytes);
  // Damages the base payloads of both tensors, so decoding fails whichever the merge reaches
  // first.
  for (const char* name : {"large", "small"}) damage_middle_frame(store, base, name);
  const Manifest before = store.manifest();
  const std::set<std::string> files = store.files();

  // The promise is shared with a detached thread, so a merge that hangs shows up as a timeout
  // instead of blocking the test forever.
  auto merging = std::make_shared<std::promise<Result<MergeOutcome>>>();
  std::future<Result<MergeOutcome>> merged = merging->get_future();
  std::thread([&store, merging] { merging->set_value(do_full_merge_within(store.merge_store(), 1s)); }).detach();
  // Aborting, not returning, keeps the stack-held store alive for the detached merge.
  if (merged.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the merge did not return within 60 s\n");
    std::abort();  // the detached merge still uses the store
  }

  const Result<MergeOutcome> outcome = merged.get();
  ASSERT_FALSE(outcome);
  // Either tensor may be reported, depending on which task fails first.
  EXPECT_TRUE(outcome.error().display().starts_with(damage_report(base, "large")) ||
              outcome.error().display().starts_with(damage_report(base, "small")))
      << outcome.error().display();
  EXPECT_EQ(store.manifest(), before);
  EXPECT_EQ(store.files(), files);
  EXPECT_FALSE(store.core->inflight->is_doomed(base.id)) << "the claim is released";
  // A later save still succeeds against the same store.
  EXPECT_TRUE(store.core->save_sync(*Uuid::new_v4(), 3, next_step(), {}, fast));
}

TEST(FullMerge, ReadersOfTheFoldedSnapshotsKeepTheirFilesUntilTheyLetGo) {
  MergeFixture store;
  store.save(1);
  const Uuid delta = store.save(2);
  std::optional<PinGuard> reader;
  std::thread merging([&] {
    // Pinned after the claim, as a load that found the record just before
    // the switch would: the merge goes ahead and waits to unlink.
    while (!store.core->inflight->is_doomed(delta)) std::this_thread::yield();
    reader.emplace(store.core->inflight->pin({delta}));
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(do_full_merge_within(store.merge_store(), 1s), MergeOutcome::Merged);
  merging.join();
  // The merge waits its one-second bound for the reader, logs that the snapshot is still being
  // read, and still returns Merged.
  EXPECT_TRUE(testing::internal::GetCapturedStderr().find("still being read after 1s") != std::string::npos);
  // Both folded snapshots stay listed as dropped, because one of them is still pinned.
  EXPECT_EQ(store.manifest().dropped_snapshots.size(), 2u) << "listed until start-up deletes them";
  // The pinned delta's pack is not unlinked.
  EXPECT_TRUE(store.files().contains(pack_key(delta, 0)));
}

}  // namespace
}  // namespace tarnwick::merge_test

namespace tarnwick::merge_test {
namespace {

TEST(FullMerge, SavesAndLoadsGoOnWhileTheMergeWritesItsPacks) {
  MergeFixture store;
  store.save(1);
  const Uuid delta = store.save(2);
  const std::map<std::string, ReusedBytes> expected = store.load(delta);
  // The merge's pack reaches the store through put_parts; hold it there.
  store.storage->hold_call(StorageOp::PutParts, store.storage->calls(StorageOp::PutParts) + 1);
  // Overwritten by the merging thread before the join.
  Result<MergeOutcome> outcome = MergeOutcome::Blocked;
  std::thread merging([&] { outcome = do_full_merge_within(store.merge_store(), 1s); });
  // Blocks until the merge has reached the held call.
  store.storage->wait_until_held();

  // A load and a save both complete while the merge is held mid-write.
  EXPECT_EQ(store.load(delta), expected);
  const Uuid during = store.save(3);
  store.storage->release_held();
  merging.join();

  ASSERT_EQ(outcome, MergeOutcome::Merged);
  const std::vector<Snapshot> after = store.snapshots();
  ASSERT_EQ(after.size(), 2u);
  // The merged snapshot at step 2 comes before the save at step 3.
  EXPECT_EQ(after[0].step, 2u) << "sorted by step";
  EXPECT_EQ(after[1].id, during);
  EXPECT_FALSE(after[1].base_snapshot_id) << "the base was doomed, so the save stored everything";
  EXPECT_EQ(store.load(after[0].id), expected);
}

}  // namespace
}  // namespace tarnwick::merge_test

namespace tarnwick::merge_test {
namespace {

// While the merge is held, the catalogue gains a delta the merge never read; the merge must return
// Replaced and change nothing.
TEST(FullMerge, StandsDownWhenARestoreReplacesTheCatalogueMeanwhile) {
  MergeFixture store;
  const Uuid base = store.save(1);
  const Uuid folded = store.save(2);
  store.storage->hold_call(StorageOp::PutParts, store.storage->calls(StorageOp::PutParts) + 1);
  Result<MergeOutcome> outcome = MergeOutcome::Blocked;
  std::thread merging([&] { outcome = do_full_merge_within(store.merge_store(), 1s); });
  store.storage->wait_until_held();

  // The restored catalogue holds a delta of the same base that the merge
  // never read: switching to the merged snapshot would orphan it.
  Snapshot unseen = store.snapshots().back();
  // A copy of the newest delta with a new id and step 3, so it shares the same base.
  unseen.id = *Uuid::new_v4();
  unseen.step = 3;
  store.change([&](Manifest& m) { m.snapshots.push_back(unseen); });
  const Manifest restored = store.manifest();
  const Manifest on_disk = store.manifest_on_disk();
  store.storage->release_held();
  merging.join();

  // The merge sees the catalogue changed under it and stands down.
  ASSERT_EQ(outcome, MergeOutcome::Replaced);
  EXPECT_EQ(store.manifest(), restored);
  EXPECT_EQ(store.manifest_on_disk(), on_disk);
  // The claim on both chain snapshots is released and their packs are kept.
  for (const Uuid& id : {base, folded}) {
    EXPECT_FALSE(store.core->inflight->is_doomed(id));
    EXPECT_TRUE(store.files().contains(pack_key(id, 0)));
  }
  // Every remaining file belongs to the base or the folded delta, or is the manifest.
  for (const std::string& file : store.files()) {
    EXPECT_TRUE(file.find(base.to_string()) != std::string::npos ||
                file.find(folded.to_string()) != std::string::npos || file == "manifest.json")
        << "the merged pack is removed again: " << file;
  }
}

}  // namespace
}  // namespace tarnwick::merge_test
