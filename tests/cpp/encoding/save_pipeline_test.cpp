/*
 * Tests encode_rank, which turns a rank's tensors into records and payloads and chooses for each
 * tensor Full, Skipped, DeltaXor or Alias against an optional base cache; it also tests dedup_plan
 * and retain_base. Base makes a full save, stores it at kBasePack in MemoryStorage with
 * store_rank, and builds the BaseCache that later encodes compare against. The cases check hashes,
 * skipping of unchanged bytes, alias choice and record order, when a delta is chosen and shuffled,
 * the ratio setting with no compression, missing and damaged base packs, retained bases, dtype
 * casts and the first error failing the rank.
 */
#include "encoding/save_pipeline.h"

#include <gtest/gtest.h>

#include "encoding/hash.h"
#include "encoding/pipeline_fixtures.h"

namespace tarnwick {
namespace {

using pipeline_test::base_cache;
using pipeline_test::nudged;
using pipeline_test::random_bytes;
using pipeline_test::store_rank;
using pipeline_test::tensor;
using pipeline_test::weights;

const DTypePolicy kNoRules{};
const CompressionAlgo kZstd = CompressionAlgo::zstd(3);
const std::string kBasePack = "snapshots/base/rank_0.pack";

// The third SaveSettings field is the ratio; WithoutCompressionProbedDeltasNeverPayOff shows how
// it moves the choice between DeltaXor and Full.
SaveSettings settings(const DTypePolicy& policy = kNoRules, CompressionAlgo algo = kZstd,
                      double ratio = 0.95) {
  return SaveSettings{policy, algo, ratio};
}

// A first (full) save of tensors, stored as the base pack of later saves.
struct Base {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::vector<TensorEntry> records;
  BaseCache cache;

  // The order matters here. store_rank sets each record's offset in the pack, so the cache must be
  // built from its result and not from rank.records.
  explicit Base(const std::vector<TensorData>& tensors, CompressionAlgo algo = kZstd) {
    EncodedRank rank = encode_rank(tensors, nullptr, settings(kNoRules, algo)).value();
    records = store_rank(*storage, kBasePack, std::move(rank));
    cache = base_cache(storage, kBasePack, records, algo);
  }
};

// An empty tensor still gets a Full record, and hash_raw and hash_compressed cover the input bytes
// and the payload bytes.
TEST(SavePipeline, FirstSaveIsFullWithHashesOfStoredBytes) {
  std::vector<TensorData> tensors = {tensor("w", "float32", weights(4096, 1)),
                                     tensor("tiny", "int64", random_bytes(16, 2)),
                                     tensor("empty", "float32", ReusedBytes{})};
  EncodedRank rank = encode_rank(tensors, nullptr, settings()).value();
  ASSERT_EQ(rank.records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const TensorEntry& r = rank.records[i];
    EXPECT_EQ(r.name, tensors[i].name);
    EXPECT_EQ(r.storage, TensorStorage::Full);
    EXPECT_EQ(r.raw_size, tensors[i].data.size());
    EXPECT_EQ(r.hash_raw, hash_hex(tensors[i].data));
    EXPECT_EQ(r.compressed_size, rank.payloads[i].size());
    EXPECT_EQ(r.hash_compressed, hash_hex(rank.payloads[i]));
    EXPECT_FALSE(r.shuffled);
    EXPECT_FALSE(r.original_dtype);
  }
}

TEST(SavePipeline, UnchangedTensorsAreAllSkippedWithoutPayloads) {
  std::vector<TensorData> tensors = {tensor("w", "float32", weights(65536, 1)),
                                     tensor("b", "float32", weights(16, 2)),
                                     tensor("step", "int64", random_bytes(8, 3)),
                                     tensor("mask", "bool", random_bytes(5000, 4))};
  // The base holds the same bytes, so each tensor is Skipped: no payload and no compressed hash,
  // while raw_size still gives the tensor's length.
  Base base(tensors);
  EncodedRank rank = encode_rank(tensors, &base.cache, settings()).value();
  ASSERT_EQ(rank.records.size(), tensors.size());
  for (std::size_t i = 0; i < rank.records.size(); ++i) {
    const TensorEntry& r = rank.records[i];
    EXPECT_EQ(r.storage, TensorStorage::Skipped) << r.name;
    EXPECT_TRUE(rank.payloads[i].empty());
    EXPECT_EQ(r.compressed_size, 0u);
    EXPECT_FALSE(r.hash_compressed);
    EXPECT_EQ(r.raw_size, tensors[i].data.size());
  }
}

TEST(SavePipeline, SameBytesUnderAnotherDtypeOrShapeAreStillSkipped) {
  Base base({tensor("w", "float32", weights(2048, 1))});
  // weights(2048, 1) gives the same bytes as the base's, now labelled int32; the skip goes by
  // bytes, and the record takes the new dtype and shape.
  TensorData changed = tensor("w", "int32", weights(2048, 1));
  changed.shape = {32, 64};
  EncodedRank rank = encode_rank({changed}, &base.cache, settings()).value();
  EXPECT_EQ(rank.records[0].storage, TensorStorage::Skipped);
  EXPECT_EQ(rank.records[0].dtype, "int32");
  EXPECT_EQ(rank.records[0].shape, (std::vector<std::uint64_t>{32, 64}));
}

// The cases set the alias limit: 4095 bytes never alias and 4096 bytes do. Aliases always point at
// the first twin, and the policy's "a*" rule casts a1 and a2 but not b.
TEST(DedupPlan, AliasesOnlyLargeTwinsOfTheSameDtypeAndCast) {
  DTypePolicy half_a = DTypePolicy::from_rules({{"a*", "bf16"}}).value();
  const ReusedBytes big = random_bytes(8192, 1);
  const ReusedBytes small = random_bytes(4095, 2);
  const ReusedBytes edge = random_bytes(4096, 3);
  struct Case {
    const char* what;
    std::vector<TensorData> tensors;
    const DTypePolicy* policy;
    std::vector<std::optional<std::string>> alias_of;
  };
  const std::vector<Case> cases = {
      {"three twins alias the first, not each other",
       {tensor("x", "float32", big), tensor("y", "float32", big), tensor("z", "float32", big)},
       &kNoRules, {std::nullopt, "x", "x"}},
      {"different dtype texts do not alias",
       {tensor("x", "float32", big), tensor("y", "int32", big), tensor("z", "uint8", big)},
       &kNoRules, {std::nullopt, std::nullopt, std::nullopt}},
      {"below 4096 bytes nothing aliases",
       {tensor("x", "int8", small), tensor("y", "int8", small)},
       &kNoRules, {std::nullopt, std::nullopt}},
      {"4096 bytes alias",
       {tensor("x", "int8", edge), tensor("y", "int8", edge)},
       &kNoRules, {std::nullopt, "x"}},
      {"different bytes do not alias",
       {tensor("x", "int8", big), tensor("y", "int8", random_bytes(8192, 9))},
       &kNoRules, {std::nullopt, std::nullopt}},
      // b would come back with a's bf16 rounding if it aliased a.
      {"twins cast differently do not alias",
       {tensor("a1", "float32", big), tensor("b", "float32", big), tensor("a2", "float32", big)},
       &half_a, {std::nullopt, std::nullopt, "a1"}},
  };
  for (const Case& c : cases) {
    DedupPlan plan = dedup_plan(c.tensors, *c.policy).value();
    EXPECT_EQ(plan.alias_of, c.alias_of) << c.what;
    ASSERT_EQ(plan.hashes.size(), c.tensors.size());
    // The plan's hash of the first tensor is the hash of its raw input bytes.
    EXPECT_EQ(plan.hashes[0], hash_hex(c.tensors[0].data)) << c.what;
  }
}

// The bf16 policy casts all three tensors. Record order is a, c, then the alias b after every
// processed record, and b keeps its own 64x64 shape while taking a's cast dtype, size and hash.
TEST(SavePipeline, AliasRecordsFollowTheProcessedOnesAndCopyTheirTarget) {
  DTypePolicy bf16 = DTypePolicy::from_name("bf16").value();
  const ReusedBytes big = weights(4096, 1);
  std::vector<TensorData> tensors = {tensor("a", "float32", big), tensor("b", "float32", big),
                                     tensor("c", "float32", weights(4096, 2))};
  tensors[1].shape = {64, 64};
  EncodedRank rank = encode_rank(tensors, nullptr, settings(bf16)).value();
  ASSERT_EQ(rank.records.size(), 3u);
  EXPECT_EQ(rank.records[0].name, "a");
  EXPECT_EQ(rank.records[1].name, "c");
  const TensorEntry& alias = rank.records[2];
  const TensorEntry& target = rank.records[0];
  EXPECT_EQ(alias.name, "b");
  EXPECT_EQ(alias.storage, TensorStorage::Alias);
  EXPECT_EQ(alias.alias_of, "a");
  EXPECT_EQ(alias.shape, (std::vector<std::uint64_t>{64, 64}));
  EXPECT_EQ(alias.dtype, "bfloat16");
  EXPECT_EQ(alias.original_dtype, "float32");
  EXPECT_EQ(alias.raw_size, target.raw_size);
  EXPECT_EQ(alias.hash_raw, target.hash_raw);
  EXPECT_EQ(alias.compressed_size, 0u);
  EXPECT_FALSE(alias.hash_compressed);
  EXPECT_TRUE(rank.payloads[2].empty());
}

// Element size decides shuffling: float32 and bfloat16 deltas are shuffled, while the one-byte
// int8 and float8_e4m3fn deltas are not. nudged flips one byte in 64, and each delta must compress
// to less than a quarter of the base's payload.
TEST(SavePipeline, ChangedTensorsBecomeDeltasShuffledByElementSize) {
  struct Case {
    const char* dtype;
    ReusedBytes data;
    bool shuffled;
  };
  const Case cases[] = {
      {"float32", weights(65536, 1), true},
      {"bfloat16", random_bytes(131072, 2), true},
      {"int8", random_bytes(131072, 3), false},
      {"float8_e4m3fn", random_bytes(131072, 4), false},
      // Too small for a real probe: any change of a Full base is a delta.
      {"float32", weights(1024, 5), true},
  };
  for (const Case& c : cases) {
    Base base({tensor("t", c.dtype, c.data)});
    EncodedRank rank =
        encode_rank({tensor("t", c.dtype, nudged(c.data))}, &base.cache, settings()).value();
    const TensorEntry& r = rank.records[0];
    EXPECT_EQ(r.storage, TensorStorage::DeltaXor) << c.dtype << " " << c.data.size();
    EXPECT_EQ(r.shuffled, c.shuffled) << c.dtype;
    EXPECT_EQ(r.hash_raw, hash_hex(nudged(c.data)));
    EXPECT_EQ(r.hash_compressed, hash_hex(rank.payloads[0]));
    EXPECT_LT(r.compressed_size, base.records[0].compressed_size / 4) << c.dtype;
  }
}

// Two unrelated random int8 buffers have nothing to gain from XOR, so the tensor is stored Full
// and unshuffled.
TEST(SavePipeline, UnrelatedNewContentIsStoredFull) {
  Base base({tensor("t", "int8", random_bytes(131072, 1))});
  EncodedRank rank =
      encode_rank({tensor("t", "int8", random_bytes(131072, 2))}, &base.cache, settings()).value();
  EXPECT_EQ(rank.records[0].storage, TensorStorage::Full);
  EXPECT_FALSE(rank.records[0].shuffled);
}

TEST(SavePipeline, OnlyFullBaseRecordsServeAsDeltaBases) {
  const ReusedBytes old_bytes = weights(4096, 1);
  const ReusedBytes new_bytes = nudged(old_bytes);
  struct Case {
    TensorStorage base_storage;
    const ReusedBytes* new_data;
    TensorStorage expected;
  };
  const Case cases[] = {
      {TensorStorage::Full, &new_bytes, TensorStorage::DeltaXor},
      {TensorStorage::DeltaXor, &new_bytes, TensorStorage::Full},
      {TensorStorage::Skipped, &new_bytes, TensorStorage::Full},
      {TensorStorage::Alias, &new_bytes, TensorStorage::Full},
      // Unchanged: an alias in the base leads to Full bytes, a delta or a
      // skip there would need a base of its own that the load cannot follow.
      {TensorStorage::Alias, &old_bytes, TensorStorage::Skipped},
      {TensorStorage::DeltaXor, &old_bytes, TensorStorage::Full},
      {TensorStorage::Skipped, &old_bytes, TensorStorage::Full},
  };
  for (const Case& c : cases) {
    Base base({tensor("t", "float32", old_bytes)});
    // Only the cache entry's storage kind is changed; the pack still holds the Full payload, so
    // any difference in outcome comes from the kind alone.
    base.cache.entries["t"].storage = c.base_storage;
    EncodedRank rank =
        encode_rank({tensor("t", "float32", *c.new_data)}, &base.cache, settings()).value();
    EXPECT_EQ(rank.records[0].storage, c.expected)
        << tensor_storage_name(c.base_storage) << " " << (c.new_data == &old_bytes);
  }
}

TEST(SavePipeline, WithoutCompressionProbedDeltasNeverPayOff) {
  struct Case {
    std::size_t size;
    double ratio;
    TensorStorage expected;
  };
  // With no compression, a probed delta of random bytes is as large as the data: ratios of 0.95
  // and 1.0 give Full and 1.5 gives DeltaXor. 8192 and 8188 bytes fall on either side of the
  // probe's minimum.
  const Case cases[] = {
      {8192, 0.95, TensorStorage::Full},
      {65536, 1.0, TensorStorage::Full},
      {8188, 0.95, TensorStorage::DeltaXor},  // below the probe's minimum
      {65536, 1.5, TensorStorage::DeltaXor},
  };
  for (const Case& c : cases) {
    const ReusedBytes old_bytes = random_bytes(c.size, 1);
    Base base({tensor("t", "int8", old_bytes)}, CompressionAlgo::none());
    EncodedRank rank = encode_rank({tensor("t", "int8", nudged(old_bytes))}, &base.cache,
                                   settings(kNoRules, CompressionAlgo::none(), c.ratio))
                           .value();
    EXPECT_EQ(rank.records[0].storage, c.expected) << c.size << " " << c.ratio;
  }
}

TEST(SavePipeline, MissingBasePackFailsOnlyWhenATensorNeedsTheBase) {
  const ReusedBytes kept = weights(4096, 1);
  const ReusedBytes changed = weights(4096, 2);
  const ReusedBytes small = weights(100, 3);
  Base base({tensor("kept", "float32", kept), tensor("changed", "float32", changed),
             tensor("small", "float32", small), tensor("resized", "float32", changed)});
  // From here on the base records point at a pack that no longer exists.
  ASSERT_TRUE(base.storage->remove(kBasePack));

  // Each of these is decided without the base bytes: "kept" is unchanged and skipped, a changed
  // 400-byte tensor, a resized one and a new one go Full, and reads() == 0 confirms that storage
  // was never read.
  std::vector<TensorData> harmless = {tensor("kept", "float32", kept),
                                      tensor("small", "float32", nudged(small, 8)),
                                      tensor("resized", "float32", weights(2048, 4)),
                                      tensor("new", "float32", weights(4096, 5))};
  EncodedRank rank = encode_rank(harmless, &base.cache, settings()).value();
  EXPECT_EQ(rank.records[0].storage, TensorStorage::Skipped);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(rank.records[i].storage, TensorStorage::Full);
  EXPECT_EQ(base.storage->reads(), 0u);

  Result<EncodedRank> failed =
      encode_rank({tensor("changed", "float32", nudged(changed))}, &base.cache, settings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::CheckpointNotFound);
  // The error text is the missing pack's key.
  EXPECT_EQ(failed.error().text(), kBasePack);

  // The same tensor retained in memory needs no pack.
  std::vector<TensorData> originals = {tensor("changed", "float32", changed)};
  // records[1] is the base record of "changed"; retaining its original bytes lets the delta be
  // built with the pack gone.
  base.cache.retained = retain_base(originals, {base.records[1]});
  rank = encode_rank({tensor("changed", "float32", nudged(changed))}, &base.cache, settings())
             .value();
  EXPECT_EQ(rank.records[0].storage, TensorStorage::DeltaXor);
}

TEST(SavePipeline, RetainedBaseServesDeltasWithoutReadingStorage) {
  std::vector<TensorData> first = {tensor("w", "float32", weights(65536, 1))};
  const ReusedBytes original = first[0].data;
  Base base(first);
  base.cache.retained = retain_base(first, base.records);
  // The count is taken after Base construction, so only reads made by the next encode would change
  // it.
  const std::uint64_t reads = base.storage->reads();
  EncodedRank rank =
      encode_rank({tensor("w", "float32", nudged(original))}, &base.cache, settings()).value();
  EXPECT_EQ(rank.records[0].storage, TensorStorage::DeltaXor);
  EXPECT_EQ(base.storage->reads(), reads);
}

TEST(SavePipeline, DamagedBaseBytesAreNotUsedForDeltas) {
  // Uncompressed, so the damage still "decompresses".
  const ReusedBytes old_bytes = random_bytes(6000, 1);
  Base base({tensor("t", "int8", old_bytes)}, CompressionAlgo::none());
  // store_rank puts the payload at byte 32, so byte 100 lies inside t's 6000-byte uncompressed
  // payload.
  base.storage->object(kBasePack)[100] ^= 0xFF;
  EncodedRank rank = encode_rank({tensor("t", "int8", nudged(old_bytes))}, &base.cache,
                                 settings(kNoRules, CompressionAlgo::none()))
                         .value();
  // The damaged base is not used, and the changed tensor falls back to Full instead of a delta.
  EXPECT_EQ(rank.records[0].storage, TensorStorage::Full);
}

TEST(SavePipeline, CastsRecordTheStoredAndOriginalDtype) {
  // Three rules: "*.bias" keeps float32, "half.*" casts to bf16, and "*" casts to fp8.
  DTypePolicy policy =
      DTypePolicy::from_rules({{"*.bias", "none"}, {"half.*", "bf16"}, {"*", "fp8"}}).value();
  std::vector<TensorData> tensors = {
      tensor("layer.bias", "float32", pipeline_test::floats({1.0f, 2.0f})),
      tensor("half.w", "float32", pipeline_test::floats({1.0f, 2.0f})),
      tensor("q.w", "float32", pipeline_test::floats({1.0f, -896.0f})),
      tensor("ids", "int64", random_bytes(16, 1)),
      tensor("opt.step", "float32", pipeline_test::floats({70001.0f}))};
  tensors[4].keep_dtype = true;  // "*" would cast it to fp8
  EncodedRank rank = encode_rank(tensors, nullptr, settings(policy)).value();
  struct Expected {
    const char* dtype;
    std::optional<std::string> original;
    std::optional<float> scale;
    std::uint64_t raw_size;
  };
  // raw_size is the stored size after casting: 2 float32 values take 8 bytes, 2 as bfloat16 take
  // 4, 2 as float8_e4m3fn take 2. int64 ids are not cast, and keep_dtype leaves opt.step as
  // float32.
  const Expected expected[] = {{"float32", std::nullopt, std::nullopt, 8},
                               {"bfloat16", "float32", std::nullopt, 4},
                               {"float8_e4m3fn", "float32", 2.0f, 2},
                               {"int64", std::nullopt, std::nullopt, 16},
                               {"float32", std::nullopt, std::nullopt, 4}};
  for (std::size_t i = 0; i < 5; ++i) {
    const TensorEntry& r = rank.records[i];
    EXPECT_EQ(r.dtype, expected[i].dtype) << r.name;
    EXPECT_EQ(r.original_dtype, expected[i].original) << r.name;
    EXPECT_EQ(r.quant_scale, expected[i].scale) << r.name;
    EXPECT_EQ(r.raw_size, expected[i].raw_size) << r.name;
  }
}

TEST(SavePipeline, TheFirstFailingTensorFailsTheRank) {
  DTypePolicy bf16 = DTypePolicy::from_name("bf16").value();
  ReusedBytes six(6, 0);
  // "ok" encodes without error, yet the 6-byte float32 tensor fails the whole rank and no
  // EncodedRank is returned.
  Result<EncodedRank> rank = encode_rank(
      {tensor("ok", "float32", weights(16, 1)), tensor("odd", "float32", six)}, nullptr,
      settings(bf16));
  ASSERT_FALSE(rank);
  EXPECT_EQ(rank.error().display(),
            "Invalid configuration: fp32 data length 6 is not a multiple of 4");
}

// Only w is retained: twin becomes an alias of w, not Full, and cast is cast to bf16. Its bytes
// are moved, so the pointer is unchanged and tensors[0] is left empty, while the cast tensor keeps
// its data.
TEST(RetainBase, MovesTheBytesOfUncastFullTensorsOnly) {
  DTypePolicy policy = DTypePolicy::from_rules({{"cast", "bf16"}}).value();
  const ReusedBytes big = weights(2048, 1);
  std::vector<TensorData> tensors = {tensor("w", "float32", big), tensor("twin", "float32", big),
                                     tensor("cast", "float32", weights(2048, 2))};
  const std::uint8_t* w_bytes = tensors[0].data.data();
  EncodedRank rank = encode_rank(tensors, nullptr, settings(policy)).value();
  std::shared_ptr<const RetainedBase> retained = retain_base(tensors, rank.records);
  ASSERT_EQ(retained->tensors.size(), 1u);
  EXPECT_EQ(retained->tensors.at("w").data(), w_bytes);
  EXPECT_TRUE(tensors[0].data.empty());
  EXPECT_FALSE(tensors[2].data.empty());
}

}  // namespace
}  // namespace tarnwick
