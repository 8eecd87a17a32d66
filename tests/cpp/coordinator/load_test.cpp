/*
 * Tests Core's load and verify paths against an in-memory store. DeltaStore saves a full snapshot
 * and then a bf16 delta on top of it. RecordingSink plays the caller's tensor sink: it records
 * each request and hands out buffers with guard bytes. With these the tests check that load asks
 * for every buffer before writing any, that it writes exactly the requested length and nothing
 * outside it, and that it writes nothing at all when a request fails. The verify test wraps the
 * store in FaultyStorage to count reads, then flips one pack byte and checks the single fault
 * reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/core.h"
#include "encoding/cast.h"
#include "format/dtype.h"
#include "storage/faulty_storage.h"
#include "storage/memory_storage.h"

namespace tarnwick {
namespace {

// Builds a one-dimensional tensor whose length is the byte count divided by the dtype's element
// size. An unknown dtype falls back to width 1, so the length becomes the byte count; 800 int64
// bytes give shape {100}.
TensorData tensor(std::string name, std::string dtype, ReusedBytes data) {
  const std::size_t width = tensor_element_size(dtype).value_or(1);
  return TensorData{std::move(name), {data.size() / width}, std::move(dtype), std::move(data)};
}

// Packs count float32 values sin(i * step) in native byte order, 4 bytes each; 4096 values make
// the 16384 bytes the load test expects for "w" and "twin".
ReusedBytes float_bytes(std::size_t count, float step) {
  ReusedBytes bytes(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const float value = std::sin(static_cast<float>(i) * step);
    std::memcpy(bytes.data() + 4 * i, &value, 4);
  }
  return bytes;
}

// A store with a full snapshot and a delta on top of it whose "w" is saved
// as bf16 and whose "twin" is an alias of "w".
struct DeltaStore {
  // The MemoryStorage built in the constructor is reachable only through this Core.
  std::shared_ptr<Core> core;
  Uuid base, id;
  // The newer weights, saved at step 1; 4096 floats, 16384 bytes.
  const ReusedBytes w = float_bytes(4096, 0.01f);
  // Identical in both saves, so the delta is expected to record "ids" as Skipped; 800 bytes of
  // int64 are 100 elements.
  const ReusedBytes ids = ReusedBytes(800, 7);

  DeltaStore() {
    CoordinatorConfig config;
    config.async_save = false;
    // With this policy "w" is stored as bf16, yet load must hand it back as float32 bytes that
    // have lost bf16 precision.
    config.save_dtype = DTypePolicy::from_name("bf16").value();
    auto storage = std::make_shared<MemoryStorage>();
    core = std::make_shared<Core>(config, storage, *open_manifest(*storage, config));
    ReusedBytes older = w;
    // Flips the low bit of bytes 2, 258, 514 and so on, 64 bytes in all. The base then differs
    // from w in a few places, so "w" becomes a DeltaXor record while "ids" stays unchanged.
    for (std::size_t i = 2; i < older.size(); i += 256) older[i] ^= 1;  // a few weights moved
    // The base must be saved first, at step 0, so that the step-1 save names it as
    // base_snapshot_id.
    base = save(0, older);
    id = save(1, w);
  }

  // Saves "w" and "twin" with the same bytes plus "ids" under a fresh id. The equal content is
  // what makes "twin" an Alias of "w". EXPECT_TRUE only records a failure, so construction carries
  // on.
  Uuid save(std::uint64_t step, const ReusedBytes& weights) {
    const Uuid snapshot = *Uuid::new_v4();
    std::vector<TensorData> tensors;
    tensors.push_back(tensor("w", "float32", weights));
    tensors.push_back(tensor("twin", "float32", weights));
    tensors.push_back(tensor("ids", "int64", ids));
    EXPECT_TRUE(core->save_sync(snapshot, step, std::move(tensors), {}));
    return snapshot;
  }
};

// Fill value for guards and fresh buffers; any other byte value means load wrote there.
constexpr std::uint8_t kUntouched = 0xA5;

// Hands out buffers with guard bytes on both sides, all kUntouched, and
// remembers what it was asked for; call `fail` decides whether a call
// returns an error, a buffer of the wrong length or the right one.
struct RecordingSink {
  struct Call {
    std::string name;
    std::uint64_t size;
  };
  // Guard length on each side of every buffer handed out.
  static constexpr std::size_t kGuard = 64;
  std::vector<Call> calls;
  // A deque keeps references to earlier elements valid across emplace_back, so spans already given
  // to load stay usable.
  std::deque<ReusedBytes> buffers;
  // Set when a new request finds an earlier buffer already changed, meaning load wrote before it
  // had asked for everything.
  bool decoded_before_asked = false;
  // Receives the 1-based call number and returns either an error or a signed change to the
  // requested length; the default 0 gives the exact length.
  std::function<Result<std::int64_t>(std::size_t call)> fail = [](std::size_t) { return 0; };

  TensorSink sink() {
    // Captures this, so the RecordingSink must outlive the load that uses the sink.
    return [this](const std::string& name, std::uint64_t size) -> Result<MutableByteSpan> {
      for (const ReusedBytes& b : buffers) {
        if (!untouched(b)) decoded_before_asked = true;
      }
      calls.push_back({name, size});
      // On an error the call is already recorded but no buffer is added, so calls counts the
      // failing request and buffers does not.
      TRY(const std::int64_t change, fail(calls.size()));
      // With size 16384, a change of -1 gives 16383 bytes and -16384 gives an empty span, as the
      // failure cases expect.
      const std::size_t length = size + change;
      buffers.emplace_back(length + 2 * kGuard, kUntouched);
      // The span starts after the front guard and leaves kGuard untouched bytes after it.
      return MutableByteSpan(buffers.back()).subspan(kGuard, length);
    };
  }
  // True only when every byte equals kUntouched; an empty buffer counts as untouched.
  static bool untouched(const ReusedBytes& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == kUntouched; });
  }
  // Copies the bytes between the guards of the i-th buffer, counted in request order.
  ReusedBytes content(std::size_t i) const {
    return ReusedBytes(buffers[i].begin() + kGuard, buffers[i].end() - kGuard);
  }
};

TEST(LoadPath, AsksForEveryBufferBeforeDecodingWithItsFinalLength) {
  DeltaStore store;
  {
    // The delta is the last snapshot because it was saved second.
    const Snapshot delta = store.core->catalogue->current().manifest.snapshots.back();
    ASSERT_EQ(delta.base_snapshot_id, store.base);
    std::string kinds;
    // Rank 0's records come in the order w, ids, twin, not the save order w, twin, ids; the sink
    // requests are expected in that same record order.
    for (const TensorEntry& r : delta.ranks.at(0).tensors) {
      kinds += r.name + ":" + std::string(tensor_storage_name(r.storage)) + " ";
    }
    ASSERT_EQ(kinds, "w:DeltaXor ids:Skipped twin:Alias ");
  }
  RecordingSink recording;
  ASSERT_TRUE(store.core->load(store.id, recording.sink()));

  ASSERT_EQ(recording.calls.size(), 3u);
  // 16384 is 4096 floats of 4 bytes: the sink is asked for float32 size although "w" was stored as
  // bf16.
  const std::pair<std::string, std::uint64_t> expected[] = {{"w", 16384}, {"ids", 800}, {"twin", 16384}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recording.calls[i].name, expected[i].first);
    EXPECT_EQ(recording.calls[i].size, expected[i].second) << "float32 comes back as float32";
  }
  EXPECT_FALSE(recording.decoded_before_asked);
  // Narrowing to bfloat16 and widening back reproduces the precision the bf16 save kept.
  const ReusedBytes w = *widen_to_fp32(*narrow_from_fp32(store.w, "bfloat16"), "bfloat16");
  EXPECT_EQ(recording.content(0), w);
  EXPECT_EQ(recording.content(1), store.ids);
  EXPECT_EQ(recording.content(2), w) << "the alias gets its own copy";
  // Both guards of every buffer must be intact, so load wrote only inside the spans it was given.
  for (const ReusedBytes& b : recording.buffers) {
    EXPECT_TRUE(RecordingSink::untouched(ReusedBytes(b.begin(), b.begin() + RecordingSink::kGuard)));
    EXPECT_TRUE(RecordingSink::untouched(ReusedBytes(b.end() - RecordingSink::kGuard, b.end())));
  }
  // The overload without a sink returns bytes by tensor name, and the alias resolves to the same
  // values.
  EXPECT_EQ(store.core->load(store.id)->at("twin"), w);
}

TEST(LoadPath, SinkFailuresFailTheLoadWithNothingWritten) {
  struct Case {
    const char* what;
    std::size_t failing_call;
    Result<std::int64_t> outcome;
    std::string text;
  };
  // failing_call is the 1-based request that fails: 1 is "w", 2 is "ids", 3 is the alias "twin".
  // outcome is an error or a length change.
  const Case cases[] = {
      {"error on the first tensor", 1, Err(TarnwickError::io(ENOSPC)),
       "IO error: No space left on device (os error 28)"},
      {"error on the alias", 3, Err(TarnwickError::io(ENOMEM)),
       "IO error: Cannot allocate memory (os error 12)"},
      {"buffer too short", 1, -1,
       "Invalid configuration: the buffer given for tensor 'w' holds 16383 bytes, not 16384"},
      {"buffer too long", 2, 1,
       "Invalid configuration: the buffer given for tensor 'ids' holds 801 bytes, not 800"},
      {"alias buffer too short", 3, -16384,
       "Invalid configuration: the buffer given for tensor 'twin' holds 0 bytes, not 16384"},
  };
  // One store serves every case, since a failed load must leave it as it was.
  DeltaStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink recording;
    recording.fail = [&](std::size_t call) -> Result<std::int64_t> {
      return call == c.failing_call ? c.outcome : 0;
    };
    const Result<void> loaded = store.core->load(store.id, recording.sink());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), c.text);
    EXPECT_EQ(recording.calls.size(), c.failing_call) << "no call after the failing one";
    // Even the buffers from earlier, successful requests stay untouched, so load writes nothing
    // until it holds every buffer.
    for (const ReusedBytes& b : recording.buffers) EXPECT_TRUE(RecordingSink::untouched(b));
    // Both the delta and its base must show a pin count of zero once the failed load returns.
    EXPECT_EQ(store.core->inflight->pin_count(store.id), 0u);
    EXPECT_EQ(store.core->inflight->pin_count(store.base), 0u);
  }
}

// A verify decodes each payload once, however many tensors the snapshot
// holds, and reports a damaged one alone, saying where it lies.
TEST(LoadPath, VerifyReadsEachPayloadOnceAndNamesWhereADamagedOneLies) {
  auto memory = std::make_shared<MemoryStorage>();
  // The FaultyStorage only counts calls here; memory is kept so the test can damage pack bytes
  // directly.
  auto storage = std::make_shared<FaultyStorage>(memory);
  CoordinatorConfig config;
  config.async_save = false;
  auto core = std::make_shared<Core>(config, storage, *open_manifest(*storage, config));
  constexpr std::size_t kTensors = 300;
  std::vector<TensorData> tensors;
  for (std::size_t i = 0; i < kTensors; ++i) {
    // Names t0 to t299, each with a different sine step so the payloads differ.
    tensors.push_back(tensor(std::string("t").append(std::to_string(i)), "float32", float_bytes(64, 0.01f * static_cast<float>(i + 1))));
  }
  const Uuid id = *Uuid::new_v4();
  ASSERT_TRUE(core->save_sync(id, 0, std::move(tensors), {}));
  // Counts both ranged and whole-object reads, so either way of fetching a payload is included.
  const auto reads = [&] { return storage->calls(StorageOp::GetRange) + storage->calls(StorageOp::Get); };

  const std::uint64_t before = reads();
  const Result<std::vector<TensorFault>> sound = core->verify(id);
  ASSERT_TRUE(sound) << sound.error().display();
  EXPECT_TRUE(sound->empty());
  // Exactly 300 reads for 300 tensors: one per payload.
  EXPECT_EQ(reads() - before, kTensors);

  const Snapshot snapshot = *core->catalogue->current().manifest.find(id);
  const RankEntry& rank = snapshot.ranks.at(0);
  const TensorEntry& damaged = rank.tensors.at(7);
  // Flips one bit in the fourth payload byte of the eighth record of rank 0's pack.
  memory->object(*rank.pack_file)[damaged.offset + 3] ^= 0x10;
  // Damage comes back as a fault in the list, not as a failed verify.
  const Result<std::vector<TensorFault>> faults = core->verify(id);
  ASSERT_TRUE(faults);
  ASSERT_EQ(faults->size(), 1u);
  EXPECT_EQ(faults->front().name, damaged.name);
  const std::string text = faults->front().error.display();
  // The message gives the expected compressed hash, the one computed, and the snapshot, rank,
  // tensor and pack where the damage lies.
  EXPECT_TRUE(text.starts_with("Integrity check failed: expected " + *damaged.hash_compressed + ", got ")) << text;
  EXPECT_TRUE(text.ends_with(", got " + faults->front().error.got() + " (snapshot " + id.to_string() +
                             ", rank 0, tensor '" + damaged.name + "', pack " + *rank.pack_file + ")"))
      << text;
}

}  // namespace
}  // namespace tarnwick
