/*
 * Tests loading tensors back from stored snapshots. load_tensor_raw turns one record into raw
 * bytes: it reads the payload from a pack or from the record's own object, checks hashes, applies
 * XOR deltas to a base, and follows skipped records and alias chains into a base snapshot.
 * load_in_pool does the same for many records at once, into buffers the caller owns. Snapshots
 * come from the MiniStore fixture or from encode_rank over local storage, and each load gets a
 * LoadContext holding the base id, compression, pack name, an optional BaseView, a base lookup and
 * the storage. Error cases are checked both with a view and through the lookup. FaultyStorage
 * fails chosen reads, and Guarded buffers catch writes outside a target.
 */
#include "encoding/load_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "encoding/hash.h"
#include "encoding/pipeline_fixtures.h"
#include "storage/faulty_storage.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using pipeline_test::floats;
using pipeline_test::kNoRules;
using pipeline_test::MiniStore;
using pipeline_test::nudged;
using pipeline_test::random_bytes;
using pipeline_test::store_rank;
using pipeline_test::tensor;
using pipeline_test::uuid;
using pipeline_test::weights;

// Keys tensors by name so loads compare without regard to order; a repeated name keeps its last
// data.
std::map<std::string, ReusedBytes> by_name(const std::vector<TensorData>& tensors) {
  std::map<std::string, ReusedBytes> out;
  for (const TensorData& t : tensors) out[t.name] = t.data;
  return out;
}

// Maps each record's name to its storage kind.
std::map<std::string, TensorStorage> storage_of(const std::vector<TensorEntry>& records) {
  std::map<std::string, TensorStorage> out;
  for (const TensorEntry& r : records) out[r.name] = r.storage;
  return out;
}

TEST(LoadPipeline, RoundTripsThroughEveryKindOfRecord) {
  MiniStore store;
  // twin repeats w's bytes, empty has no bytes at all, and big needs several frames.
  const std::vector<TensorData> first = {
      tensor("w", "float32", weights(65536, 1)),     tensor("twin", "float32", weights(65536, 1)),
      tensor("mask", "bool", random_bytes(5000, 2)), tensor("b", "float32", weights(16, 3)),
      tensor("h", "bfloat16", random_bytes(9000, 4)), tensor("empty", "int64", ReusedBytes{}),
      tensor("big", "float32", weights(1200000, 5)),  // more than one 4 MiB frame
  };
  store.save(uuid(1), first);
  const std::vector<TensorData> second = {
      tensor("w", "float32", nudged(first[0].data)),
      tensor("twin", "float32", first[1].data),  // its base record is an alias of w
      tensor("mask", "bool", nudged(first[2].data)),
      tensor("b", "float32", first[3].data),
      tensor("h", "bfloat16", random_bytes(9000, 9)),
      tensor("empty", "int64", ReusedBytes{}),
      tensor("big", "float32", nudged(first[6].data, 4096)),
  };
  // Saved against snapshot 1: nudged tensors become deltas, unchanged ones are skipped and h's new
  // random bytes are stored whole. twin is skipped although its base record is an alias that must
  // be followed to w.
  const auto& records = store.save(uuid(2), second, uuid(1));
  const std::map<std::string, TensorStorage> expected = {
      {"w", TensorStorage::DeltaXor},   {"twin", TensorStorage::Skipped},
      {"mask", TensorStorage::DeltaXor}, {"b", TensorStorage::Skipped},
      {"h", TensorStorage::Full},        {"empty", TensorStorage::Skipped},
      {"big", TensorStorage::DeltaXor}};
  ASSERT_EQ(storage_of(records), expected);
  // In snapshot 1 the repeated bytes of twin were stored as an alias.
  EXPECT_EQ(storage_of(store.snapshots.at(uuid(1)).records).at("twin"), TensorStorage::Alias);

  // Snapshot 1 loads on its own, with no base.
  EXPECT_EQ(store.load(uuid(1)).value(), by_name(first));
  // Both settings of load's flag must give the same tensors.
  EXPECT_EQ(store.load(uuid(2), true).value(), by_name(second));
  EXPECT_EQ(store.load(uuid(2), false).value(), by_name(second));
}

TEST(LoadPipeline, CastTensorsComeBackInTheCallersDtype) {
  // bf16 keeps 7 mantissa bits, a step of 2^-7 near 1. 1 + 2^-8 is halfway between 1 and 1 + 2^-7
  // and ties to the even 1. 1 + 3 * 2^-8 is halfway between 1 + 2^-7 and 1 + 2^-6 and ties to the
  // even 1 + 2^-6.
  const float tie_below = 1.0f + std::ldexp(1.0f, -8);      // halfway, even below
  const float tie_above = 1.0f + 3.0f * std::ldexp(1.0f, -8);  // halfway, even above
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::uint16_t half_in[] = {0x3C00, 0xC300, 0x3800};  // 1.0, -3.5, 0.5
  ReusedBytes half(sizeof half_in);
  std::memcpy(half.data(), half_in, sizeof half_in);

  struct Case {
    const char* rule;
    TensorData tensor;
    ReusedBytes expected;
  };
  // For the E5M2 case the scale is 3.5 / 57344 = 2^-14, a power of two, so those values also come
  // back exact.
  const Case cases[] = {
      {"bf16", tensor("t", "float32", floats({1.0f, tie_below, tie_above, -2.5f})),
       floats({1.0f, 1.0f, 1.0f + std::ldexp(1.0f, -6), -2.5f})},
      // The scale is 896 / 448 = 2; infinity has no e4m3 code and turns NaN.
      {"fp8", tensor("t", "float32", floats({1.0f, -896.0f, nan, inf})),
       floats({1.0f, -896.0f, nan, nan})},
      // A power-of-two scale (3.5 / 448 = 2^-7) keeps every value exact.
      {"fp8", tensor("t", "float16", half), half},
      {"fp8_e5m2", tensor("t", "float32", floats({0.5f, -3.5f, 1.5f})),
       floats({0.5f, -3.5f, 1.5f})},
  };
  for (const Case& c : cases) {
    MiniStore store;
    // The dtype rule is chosen by name and the save casts with it.
    DTypePolicy policy = DTypePolicy::from_name(c.rule).value();
    const TensorEntry record = store.save(uuid(1), {c.tensor}, std::nullopt, policy)[0];
    // The record keeps the dtype the caller gave, so the load can convert back to it.
    EXPECT_EQ(record.original_dtype, c.tensor.dtype) << c.rule;
    ReusedBytes loaded = store.load(uuid(1)).value().at("t");
    // Byte comparison: NaN payloads matter and NaN != NaN as floats.
    EXPECT_EQ(loaded, c.expected) << c.rule << " " << c.tensor.dtype;
  }
}

// A base whose "a0" is Full and whose "a1" ... "a9" each alias the one
// before, and a snapshot that skips all of them.
class BaseChains : public ::testing::Test {
 protected:
  // a0 is saved whole; copies of its record become a1 ... a9, each an alias of the one before,
  // with zero offset and size and no hash of its own.
  void SetUp() override {
    const std::vector<TensorEntry>& base = store.save(uuid(1), {tensor("a0", "int8", payload)});
    std::vector<TensorEntry> records = base;
    for (int i = 1; i <= 9; ++i) {
      TensorEntry alias = base[0];
      alias.name = "a" + std::to_string(i);
      alias.storage = TensorStorage::Alias;
      alias.alias_of = "a" + std::to_string(i - 1);
      alias.offset = alias.compressed_size = 0;
      alias.hash_compressed.reset();
      records.push_back(alias);
    }
    // The snapshot's record list is replaced by the hand-made chain.
    store.snapshots.at(uuid(1)).records = records;
  }

  // Loads a Skipped record named name whose base is snapshot 1, so its bytes must be found by
  // resolving name in snapshot 1. It uses a BaseView when with_view is set and the store's lookup
  // otherwise.
  Result<ReusedBytes> load_skipped(const std::string& name, bool with_view) {
    TensorEntry skipped = store.snapshots.at(uuid(1)).records[0];
    skipped.name = name;
    skipped.storage = TensorStorage::Skipped;
    std::optional<BaseView> view;
    if (with_view) view = store.view_of(uuid(1));
    // The context holds the base id, compression, no pack, the optional view, a lookup and the
    // storage.
    LoadContext context{uuid(1), CompressionAlgo::zstd(3), std::nullopt, view ? &*view : nullptr,
                        store.lookup(), *store.storage};
    return load_tensor_raw(skipped, uuid(1), context.compression, std::nullopt, context);
  }

  MiniStore store;
  const ReusedBytes payload = random_bytes(5000, 1);
};

TEST_F(BaseChains, SevenHopsResolveAndEightDoNot) {
  for (bool with_view : {true, false}) {
    // aN is N alias hops from a0: up to seven resolve to a0's payload, and the eighth fails with
    // the chain error.
    for (int hops = 0; hops <= 8; ++hops) {
      const std::string name = "a" + std::to_string(hops);
      Result<ReusedBytes> loaded = load_skipped(name, with_view);
      if (hops <= 7) {
        ASSERT_TRUE(loaded) << hops << " " << loaded.error().display();
        EXPECT_EQ(*loaded, payload);
      } else {
        ASSERT_FALSE(loaded);
        // The error names the tensor the chain starts at and the base snapshot.
        EXPECT_EQ(loaded.error().display(),
                  "Delta error: Alias chain starting at '" + name + "' in base snapshot " +
                      uuid(1).to_string() + " does not end");
      }
    }
  }
}

// Loads one hand-made record of a snapshot (id 2, based on id 1) and
// returns the error display text, or "ok".
class LoadErrors : public ::testing::Test {
 protected:
  // Snapshot 1 holds w and a 5000-byte short, and snapshot 2 holds a nudged w saved as a delta
  // against it, both without compression.
  void SetUp() override {
    store.save(uuid(1), {tensor("w", "int8", old_bytes), tensor("short", "int8", random_bytes(5000, 3))},
               std::nullopt, kNoRules, CompressionAlgo::none());
    store.save(uuid(2), {tensor("w", "int8", nudged(old_bytes))}, uuid(1), kNoRules,
               CompressionAlgo::none());
    full = store.snapshots.at(uuid(1)).records[0];
    delta = store.snapshots.at(uuid(2)).records[0];
    ASSERT_EQ(delta.storage, TensorStorage::DeltaXor);
  }

  // Loads record from snapshot's pack with base_id as its base. A BaseView is built only when
  // asked for and when that base exists in the store, so a missing base is reached through the
  // lookup.
  std::string outcome(const TensorEntry& record, const Uuid& snapshot,
                      std::optional<Uuid> base_id, bool with_view = true) {
    const std::string& pack = store.snapshots.at(snapshot).pack;
    std::optional<BaseView> view;
    if (with_view && base_id && store.snapshots.contains(*base_id)) view = store.view_of(*base_id);
    LoadContext context{base_id, CompressionAlgo::none(), pack, view ? &*view : nullptr,
                        store.lookup(), *store.storage};
    Result<ReusedBytes> loaded = load_tensor_raw(record, base_id, context.compression, pack, context);
    return loaded ? "ok" : loaded.error().display();
  }

  // Flips one bit of the pack byte at offset at; a second call at the same place undoes it.
  void damage(const Uuid& snapshot, std::uint64_t at) {
    store.storage->object(store.snapshots.at(snapshot).pack)[at] ^= 0x10;
  }

  MiniStore store;
  const ReusedBytes old_bytes = random_bytes(6000, 1);
  TensorEntry full, delta;
};

TEST_F(LoadErrors, DamagedPayloadsFailTheirHashChecks) {
  damage(uuid(1), full.offset + 7);
  // The message gives the recorded compressed hash and the hash of the damaged stored range.
  EXPECT_EQ(outcome(full, uuid(1), std::nullopt),
            "Integrity check failed: expected " + *full.hash_compressed + ", got " +
                hash_hex(store.storage->get_range(store.snapshots.at(uuid(1)).pack, full.offset,
                                                   full.compressed_size).value()));
  damage(uuid(1), full.offset + 7);  // repaired: the delta's base must be sound

  damage(uuid(2), delta.offset + 7);
  // The delta is loaded against snapshot 1, whose w is sound again.
  const std::string text = outcome(delta, uuid(2), uuid(1));
  // A damaged delta is reported against hash_raw, not hash_compressed; only the prefix is
  // compared, since the hash found is not worked out here.
  EXPECT_TRUE(text.starts_with("Integrity check failed: expected " + delta.hash_raw + ", got "))
      << text;
}

TEST_F(LoadErrors, RecordsThatCannotBeFollowedFailWithTheirMessages) {
  const std::string base = uuid(1).to_string();
  // Applies one change to a copy of record, so the fixture's records stay as they are.
  auto with = [](TensorEntry record, const std::function<void(TensorEntry&)>& change) {
    change(record);
    return record;
  };
  struct Case {
    const char* what;
    TensorEntry record;
    std::optional<Uuid> base_id;
    std::string expected;
  };
  // An offset past the pack and one whose end would overflow both give the same not-found text
  // when no filename is set; with a filename the missing object is named. A base of 5000 bytes
  // against a 6000-byte delta gives the length error. An alias handed straight to load_tensor_raw
  // is refused.
  const Case cases[] = {
      {"payload past the pack, no filename",
       with(full, [](TensorEntry& r) { r.offset = 1 << 20; }), std::nullopt,
       "Checkpoint not found: No filename for tensor 'w'"},
      {"offset that overflows",
       with(full, [](TensorEntry& r) { r.offset = std::numeric_limits<std::uint64_t>::max() - 2; }),
       std::nullopt, "Checkpoint not found: No filename for tensor 'w'"},
      {"missing filename object",
       with(full, [](TensorEntry& r) { r.offset = 1 << 20; r.filename = "gone/w.zst"; }),
       std::nullopt, "Checkpoint not found: gone/w.zst"},
      {"delta without base", delta, std::nullopt,
       "Delta error: Delta tensor 'w' has no base snapshot"},
      {"skip without base", with(delta, [](TensorEntry& r) { r.storage = TensorStorage::Skipped; }),
       std::nullopt, "Delta error: Tensor 'w' is skipped but snapshot has no base"},
      {"base tensor missing", with(full, [](TensorEntry& r) { r.name = "x"; r.storage = TensorStorage::Skipped; }),
       uuid(1), "Checkpoint not found: Tensor 'x' not in base snapshot " + base},
      {"base snapshot missing", with(delta, [](TensorEntry& r) { r.storage = TensorStorage::Skipped; }),
       uuid(9), "Checkpoint not found: Base snapshot " + uuid(9).to_string()},
      {"base of another length", with(delta, [](TensorEntry& r) { r.name = "short"; }), uuid(1),
       "Delta error: base length 5000 != delta length 6000"},
      {"alias loaded directly",
       with(full, [](TensorEntry& r) { r.name = "b"; r.storage = TensorStorage::Alias; r.alias_of = "w"; }),
       std::nullopt,
       "Checkpoint not found: Tensor 'b' is an alias of 'w' and must be resolved after the "
       "snapshot's other tensors"},
  };
  for (const Case& c : cases) {
    for (bool with_view : {true, false}) {
      // Each case must give the same text with a view and with the lookup.
      EXPECT_EQ(outcome(c.record, uuid(2), c.base_id, with_view), c.expected)
          << c.what << (with_view ? " (view)" : " (lookup)");
    }
  }
}

TEST_F(LoadErrors, BaseRecordsMustBeFull) {
  // Snapshot 3 skips w of snapshot 2, where w is itself a delta; and x, an
  // alias in snapshot 2 whose target is that delta.
  MiniStore::Snapshot& second = store.snapshots.at(uuid(2));
  TensorEntry alias = delta;
  alias.name = "x";
  alias.storage = TensorStorage::Alias;
  alias.alias_of = "w";
  second.records.push_back(alias);
  TensorEntry no_target = alias;
  no_target.name = "y";
  no_target.alias_of.reset();
  second.records.push_back(no_target);
  // Snapshot 3 has snapshot 2 as its base, shares its pack and has no records of its own.
  store.snapshots[uuid(3)] = {uuid(2), CompressionAlgo::none(), second.pack, {}};

  auto skipped = [&](const std::string& name) {
    TensorEntry r = delta;
    r.name = name;
    r.storage = TensorStorage::Skipped;
    return r;
  };
  // w in snapshot 2 is a delta, and loaded as a base record it has no base of its own, so the
  // error names w.
  EXPECT_EQ(outcome(skipped("w"), uuid(3), uuid(2)),
            "Delta error: Delta tensor 'w' has no base snapshot");
  // x resolves to its target w, so the same error names w, not x.
  EXPECT_EQ(outcome(skipped("x"), uuid(3), uuid(2)),
            "Delta error: Delta tensor 'w' has no base snapshot");
  // y is an alias with no alias_of.
  EXPECT_EQ(outcome(skipped("y"), uuid(3), uuid(2)),
            "Checkpoint not found: Alias 'y' in the base has no target");
}

TEST_F(LoadErrors, PayloadsOutsideThePackComeFromTheirOwnObject) {
  const std::string& pack = store.snapshots.at(uuid(1)).pack;
  // The stored bytes of w, copied to an object of their own with one extra byte that the load must
  // cut away by compressed_size.
  ReusedBytes object = store.storage->get_range(pack, full.offset, full.compressed_size).value();
  object.push_back(0xAB);  // longer than compressed_size: cut back to it
  (void)store.storage->put("old/w", object);
  TensorEntry old_layout = full;
  old_layout.filename = "old/w";
  // The pack's last byte: a range read from there comes back short.
  const std::uint64_t pack_end = store.storage->get(pack).value().size();
  struct Case {
    const char* what;
    std::optional<std::string> pack_file;
    std::uint64_t offset;
  };
  // Each case must end up reading the filename object: there is no pack, the pack read returns
  // only the pack's last byte, or the offset lies past the pack's end.
  const Case cases[] = {
      {"no pack (older layout)", std::nullopt, 0},
      {"range read comes back short", pack, pack_end - 1},
      {"range starts past the pack", pack, pack_end + 10},
  };
  for (const Case& c : cases) {
    old_layout.offset = c.offset;
    LoadContext context{std::nullopt, CompressionAlgo::none(), c.pack_file, nullptr, store.lookup(),
                        *store.storage};
    const Result<ReusedBytes> loaded =
        load_tensor_raw(old_layout, std::nullopt, CompressionAlgo::none(), c.pack_file, context);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().display();
    EXPECT_EQ(*loaded, old_bytes) << c.what;
  }
}

// Buffers with guard bytes on both sides, to see that nothing is written
// outside the part handed to the pipeline.
struct Guarded {
  // 64 guard bytes of 0xA5 on each side of the target.
  static constexpr std::size_t kGuard = 64;
  explicit Guarded(std::size_t size) : all(size + 2 * kGuard, 0xA5) {}
  // The target part, between the two guards.
  MutableByteSpan inner() { return MutableByteSpan(all).subspan(kGuard, all.size() - 2 * kGuard); }
  // True when no guard byte has changed, checking both guards from the outer ends inward.
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (all[i] != 0xA5 || all[all.size() - 1 - i] != 0xA5) return false;
    }
    return true;
  }
  ReusedBytes all;
};

TEST(LoadInPool, DecodesIntoItsTargetsAndReportsAFailingTensor) {
  MiniStore store;
  const ReusedBytes a = random_bytes(8192, 1);
  const ReusedBytes c = random_bytes(10, 2);
  // b repeats a's bytes and is stored as an alias listed after a and c, so records[1] is c.
  store.save(uuid(1), {tensor("a", "int8", a), tensor("b", "int8", a), tensor("c", "int8", c)});
  const MiniStore::Snapshot& s = store.snapshots.at(uuid(1));
  ASSERT_EQ(s.records[2].storage, TensorStorage::Alias);
  LoadContext context{std::nullopt, s.compression, s.pack, nullptr, store.lookup(), *store.storage};
  Guarded into_a(a.size()), into_c(c.size());
  // Only the two non-alias records are loaded, each into a guarded buffer of its raw size.
  const LoadTarget targets[] = {{&s.records[0], into_a.inner()}, {&s.records[1], into_c.inner()}};
  ASSERT_TRUE(load_in_pool(targets, context));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), into_a.inner().begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), into_c.inner().begin()));

  TensorEntry damaged = s.records[1];
  // A hash of zero digits that the payload does not match.
  damaged.hash_compressed = std::string(32, '0');
  const LoadTarget failing[] = {{&s.records[0], into_a.inner()}, {&damaged, into_c.inner()}};
  const Result<void> failed = load_in_pool(failing, context);
  ASSERT_FALSE(failed);
  // The failing tensor's error kind comes through load_in_pool.
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::IntegrityCheck);
}

// Payloads of 1 MiB and more are read ahead of the workers, here from a
// local pack (around the page cache where the filesystem allows), more of
// them than the read-ahead bound holds. A failed read or a damaged payload
// fails the load instead of leaving it waiting.
TEST(LoadInPool, LargePayloadsAreReadAheadAndTheirFailuresReported) {
  ScratchDir dir;
  auto local = std::make_shared<LocalStorage>(dir.path());
  std::vector<TensorData> tensors;
  // 24 payloads of 3 MiB of random bytes.
  for (int i = 0; i < 24; ++i) {
    tensors.push_back(tensor("t" + std::to_string(i), "int8", random_bytes(std::size_t{3} << 20, i + 1)));
  }
  const std::string pack = "snapshots/x/rank_0.pack";
  const std::vector<TensorEntry> records = store_rank(
      *local, pack, encode_rank(tensors, nullptr, SaveSettings{kNoRules, CompressionAlgo::zstd(3), 0.95}).value());
  // Random bytes stay above 2 MiB compressed, so each payload is past the 1 MiB read-ahead size.
  ASSERT_GT(records[0].compressed_size, std::uint64_t{2} << 20);

  struct Case {
    std::string name;
    std::optional<std::uint64_t> failing_read;
    std::optional<std::size_t> damaged;
    std::optional<TarnwickError::Kind> error;
  };
  // fail_call names the GetRange call to fail, the first or the seventeenth; the last case zeroes
  // tensor 7's recorded hash instead.
  const Case cases[] = {
      {"every payload whole", std::nullopt, std::nullopt, std::nullopt},
      {"the first read fails", 1, std::nullopt, TarnwickError::Kind::Storage},
      {"a later read fails", 17, std::nullopt, TarnwickError::Kind::Storage},
      {"a damaged payload", std::nullopt, 7, TarnwickError::Kind::IntegrityCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FaultyStorage per case, so a failure set for one case does not carry into the next.
    auto faulty = std::make_shared<FaultyStorage>(local);
    if (c.failing_read) faulty->fail_call(StorageOp::GetRange, *c.failing_read);
    std::vector<TensorEntry> used = records;
    if (c.damaged) used[*c.damaged].hash_compressed = std::string(32, '0');
    // The lookup always fails, so every record must load from this pack alone.
    const BaseLookup no_bases = [](const Uuid&, const std::string&) -> Result<BaseRecord> {
      return Err(TarnwickError::checkpoint_not_found("no bases here"));
    };
    LoadContext context{std::nullopt, CompressionAlgo::zstd(3), pack, nullptr, no_bases, *faulty};
    std::vector<ReusedBytes> out(used.size());
    std::vector<LoadTarget> targets;
    for (std::size_t i = 0; i < used.size(); ++i) {
      // Each buffer is sized from raw_size before loading, since load_in_pool writes into the
      // spans it is given.
      out[i].resize(used[i].raw_size);
      targets.push_back({&used[i], out[i]});
    }
    const Result<void> loaded = load_in_pool(targets, context);
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), *c.error);
      // A failed load is checked only for its kind.
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().display();
    for (std::size_t i = 0; i < tensors.size(); ++i) EXPECT_EQ(out[i], tensors[i].data) << i;
  }
}

// Payloads of 32 MiB and more are read and decoded a piece at a time, and
// checked against their hash at the end; a delta's base payload is read
// ahead with its own.
TEST(LoadInPool, LargePayloadsStreamAndDeltasReadTheirBasesAhead) {
  ScratchDir dir;
  auto local = std::make_shared<LocalStorage>(dir.path());
  // 34 MiB of random bytes, which stays at 32 MiB or more compressed, the size that is streamed.
  const ReusedBytes big = random_bytes(std::size_t{34} << 20, 5);
  std::vector<TensorData> first{tensor("big", "int8", big)};
  // Three float32 tensors of 2^19 values, 2 MiB each.
  for (int i = 0; i < 3; ++i) first.push_back(tensor("w" + std::to_string(i), "float32", weights(std::size_t{1} << 19, i)));
  const SaveSettings settings{kNoRules, CompressionAlgo::zstd(3), 0.95};
  const std::string base_pack = "snapshots/base/rank_0.pack";
  const std::vector<TensorEntry> base_records =
      store_rank(*local, base_pack, encode_rank(first, nullptr, settings).value());
  ASSERT_GE(base_records[0].compressed_size, std::uint64_t{32} << 20);

  std::vector<TensorData> second = first;
  for (std::size_t i = 1; i < second.size(); ++i) second[i].data = nudged(second[i].data);
  // The cache describes snapshot 1 to encode_rank, which compares the second set of tensors
  // against it.
  BaseCache cache;
  cache.pack_file = base_pack;
  cache.compression = CompressionAlgo::zstd(3);
  cache.storage = local;
  for (const TensorEntry& record : base_records) cache.entries.emplace(record.name, record);
  const std::string delta_pack = "snapshots/delta/rank_0.pack";
  const std::vector<TensorEntry> delta_records =
      store_rank(*local, delta_pack, encode_rank(second, &cache, settings).value());
  // big is unchanged and skipped, so a delta load takes it from the base; w0 is nudged and stored
  // as a delta.
  ASSERT_EQ(delta_records[0].storage, TensorStorage::Skipped);
  ASSERT_EQ(delta_records[1].storage, TensorStorage::DeltaXor);
  // The view gives the loader snapshot 1's records.
  BaseView view{uuid(1), {}, CompressionAlgo::zstd(3), base_pack};
  for (const TensorEntry& record : base_records) view.entries.emplace(record.name, record);
  // Lookups fail, so every base record must come from the view.
  const BaseLookup no_lookups = [](const Uuid&, const std::string&) -> Result<BaseRecord> {
    return Err(TarnwickError::checkpoint_not_found("the view covers every base"));
  };

  struct Case {
    std::string name;
    bool delta;
    std::optional<std::uint64_t> failing_read;
    bool damaged;
    std::optional<TarnwickError::Kind> error;
  };
  // A failing second GetRange falls inside big's streamed read. Zeroing big's recorded hash fails
  // the full load, and in the delta case it fails the skipped big, which reads that record from
  // the view.
  const Case cases[] = {
      {"a full snapshot", false, std::nullopt, false, std::nullopt},
      {"a delta of it", true, std::nullopt, false, std::nullopt},
      {"a piece of the large payload cannot be read", false, 2, false, TarnwickError::Kind::Storage},
      {"the large payload is not what was stored", false, std::nullopt, true, TarnwickError::Kind::IntegrityCheck},
      {"nor is the delta's large base", true, std::nullopt, true, TarnwickError::Kind::IntegrityCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto faulty = std::make_shared<FaultyStorage>(local);
    if (c.failing_read) faulty->fail_call(StorageOp::GetRange, *c.failing_read);
    // Copies keep base_records unchanged from one case to the next.
    std::vector<TensorEntry> bases = base_records;
    if (c.damaged) bases[0].hash_compressed = std::string(32, '0');
    BaseView used_view = view;
    // big in the view is replaced by the possibly damaged record.
    used_view.entries.insert_or_assign("big", bases[0]);
    const std::vector<TensorEntry>& records = c.delta ? delta_records : bases;
    // A delta load has snapshot 1 as its base and reads the delta pack; a full load reads the base
    // pack with no base.
    LoadContext context{c.delta ? std::optional(uuid(1)) : std::nullopt, CompressionAlgo::zstd(3),
                        c.delta ? delta_pack : base_pack, c.delta ? &used_view : nullptr, no_lookups,
                        *faulty};
    std::vector<ReusedBytes> out(records.size());
    std::vector<LoadTarget> targets;
    for (std::size_t i = 0; i < records.size(); ++i) {
      out[i].resize(records[i].raw_size);
      targets.push_back({&records[i], out[i]});
    }
    const Result<void> loaded = load_in_pool(targets, context);
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), *c.error) << loaded.error().display();
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().display();
    const std::vector<TensorData>& expected = c.delta ? second : first;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i].data) << i;
  }
}

// A record whose raw_size disagrees with its payload gets a buffer of the
// wrong length: the load fails and writes nothing outside that buffer.
TEST(LoadInPool, RecordsWhoseBytesDoNotFillTheirBufferFail) {
  // 4096 float32 values, 16 KiB.
  const ReusedBytes old_bytes = weights(4096, 1);  // 16 KiB of float32
  for (const CompressionAlgo algo : {CompressionAlgo::none(), CompressionAlgo::zstd(3)}) {
    MiniStore store;
    store.save(uuid(1), {tensor("w", "float32", old_bytes)}, std::nullopt, kNoRules, algo);
    store.save(uuid(2), {tensor("w", "float32", nudged(old_bytes))}, uuid(1), kNoRules, algo);
    // Snapshot 3 repeats snapshot 1's bytes, so its w is skipped.
    store.save(uuid(3), {tensor("w", "float32", old_bytes)}, uuid(1), kNoRules, algo);
    // Without compression a delta never pays off: snapshot 2 is then Full.
    struct Case {
      TensorEntry record;
      Uuid snapshot;
    };
    std::vector<Case> cases;
    // The records of snapshots 1, 2 and 3: Full, then DeltaXor or Full, then Skipped.
    for (std::uint8_t n = 1; n <= 3; ++n) cases.push_back({store.snapshots.at(uuid(n)).records[0], uuid(n)});
    ASSERT_EQ(cases[1].record.storage, algo.is_zstd() ? TensorStorage::DeltaXor : TensorStorage::Full);
    ASSERT_EQ(cases[2].record.storage, TensorStorage::Skipped);
    for (const Case& c : cases) {
      for (const std::int64_t change : {-1, 1}) {
        SCOPED_TRACE(std::string(tensor_storage_name(c.record.storage)) + " " +
                     std::to_string(change) + (algo.is_zstd() ? " zstd" : " none"));
        TensorEntry record = c.record;
        // raw_size becomes one byte short or one byte long of the payload.
        record.raw_size += change;
        const MiniStore::Snapshot& s = store.snapshots.at(c.snapshot);
        // The base view is always snapshot 1, so skipped and delta records find their base.
        const BaseView view = store.view_of(uuid(1));
        LoadContext context{uuid(1), s.compression, s.pack, &view, store.lookup(), *store.storage};
        // The guarded buffer follows the altered raw_size, so it disagrees with the payload by one
        // byte.
        Guarded out(record.raw_size);
        const LoadTarget targets[] = {{&record, out.inner()}};
        const Result<void> loaded = load_in_pool(targets, context);
        ASSERT_FALSE(loaded);
        // Every storage kind, compressed or not, reports the mismatch as a compression error.
        EXPECT_TRUE(loaded.error().display().starts_with("Compression error: payload decompresses to "))
            << loaded.error().display();
        // Nothing is written into the guards, even when the payload is longer than the buffer.
        EXPECT_TRUE(out.guards_intact());
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
