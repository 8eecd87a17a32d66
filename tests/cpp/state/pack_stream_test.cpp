/*
 * Tests PackStream, which writes a pack a piece at a time. start opens a streamed put, deliver
 * hands in one record's payload by index from any thread and in any order, and finish takes the
 * descriptor and completes the object. Payloads go into the pack in index order, so one delivered
 * early waits in memory, and only up to kWaitingPayloadBytes. A failed append, a stream dropped
 * before finish, and payload sizes that disagree with the records each leave no object under the
 * key.
 */
#include "state/pack_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/memory_storage.h"

namespace tarnwick {
namespace {

const Uuid kId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const std::string kKey = "snapshots/67e55044-10b1-426f-9247-bb680e5fe0c8/rank_0.pack";

// The payload size is given directly with one byte per uint8 element, and records that carry a
// payload get a compressed_size equal to it.
TensorEntry record(std::string name, TensorStorage storage, std::uint64_t payload_size) {
  TensorEntry t;
  t.name = std::move(name);
  t.shape = {payload_size};
  t.dtype = "uint8";
  t.storage = storage;
  t.raw_size = payload_size;
  t.hash_raw = std::string(32, 'a');
  if (has_payload(storage)) {
    t.compressed_size = payload_size;
    t.hash_compressed = std::string(32, 'b');
  }
  if (storage == TensorStorage::Alias) t.alias_of = "full";
  return t;
}

PackDescriptor descriptor_of(std::vector<TensorEntry> records) {
  PackDescriptor d;
  d.snapshot_id = kId;
  d.step = 3;
  d.compression = CompressionAlgo::zstd(3);
  d.world_size = 1;
  d.rank.tensors = std::move(records);
  return d;
}

// A store whose objects fail on their n-th append.
class FailingAppendStorage : public MemoryStorage {
 public:
  // fail_at counts appends from 1. Each streamed object's writer fails that one append with ENOSPC
  // and passes every other through.
  explicit FailingAppendStorage(int fail_at) : fail_at_(fail_at) {}

  Result<std::unique_ptr<ObjectWriter>> start_put(std::string_view key) override {
    TRY(std::unique_ptr<ObjectWriter> inner, MemoryStorage::start_put(key));
    return std::unique_ptr<ObjectWriter>(std::make_unique<Writer>(std::move(inner), fail_at_));
  }

 private:
  class Writer : public ObjectWriter {
   public:
    Writer(std::unique_ptr<ObjectWriter> inner, int fail_at) : inner_(std::move(inner)), left_(fail_at) {}
    Result<void> append(ByteSpan bytes) override {
      // left_ reaches zero only on the fail_at-th append; after that it goes negative, and later
      // appends reach the inner writer again.
      if (--left_ == 0) return Err(TarnwickError::io(ENOSPC));
      return inner_->append(bytes);
    }
    Result<void> commit(ByteSpan head) override { return inner_->commit(head); }

   private:
    std::unique_ptr<ObjectWriter> inner_;
    int left_;
  };
  int fail_at_;
};

// Payloads delivered out of order from several threads end up exactly where
// a pack written in one piece has them; the aliases at the end deliver
// nothing and are not waited for.
TEST(PackStream, WritesTheSameBytesAsAPackBuiltInOnePiece) {
  // Indexes 1 and 4 are empty because they belong to the skipped record and the alias.
  const std::vector<ReusedBytes> payloads = {ReusedBytes(100, 1), ReusedBytes(), ReusedBytes(5 << 20, 3), ReusedBytes(7, 4), ReusedBytes()};
  const std::vector<TensorEntry> records = {
      record("full", TensorStorage::Full, 100), record("same", TensorStorage::Skipped, 0),
      record("big", TensorStorage::Full, 5 << 20), record("delta", TensorStorage::DeltaXor, 7),
      record("twin", TensorStorage::Alias, 0)};
  MemoryStorage storage;
  auto stream = PackStream::start(storage, kKey);
  ASSERT_TRUE(stream);
  std::vector<std::thread> deliverers;
  // Only indexes 0-3 are delivered, out of order and from separate threads. The alias at index 4
  // is never delivered, and finish does not wait for it.
  for (const std::size_t i : {3, 0, 2, 1}) {
    deliverers.emplace_back([&, i] { ASSERT_TRUE((*stream)->deliver(i, payloads[i])); });
  }
  for (std::thread& t : deliverers) t.join();
  const Result<PackLayout> layout = (*stream)->finish(descriptor_of(records));
  ASSERT_TRUE(layout) << layout.error().display();

  std::vector<ByteSpan> spans(payloads.begin(), payloads.end());
  // The same records and payloads built in one piece give the reference bytes to compare with.
  const BuiltPack whole = build_pack(kKey, descriptor_of(records), spans).value();
  ReusedBytes expected;
  for (const ByteSpan part : whole.parts()) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_TRUE(*storage.get(kKey) == expected);
  // "delta" comes after the 32-byte header, the 100 bytes of "full" and the 5 MiB of "big"; the
  // skipped record adds nothing.
  EXPECT_EQ(layout->descriptor.rank.tensors[3].offset, 32u + 100 + (5 << 20));
  EXPECT_EQ(layout->descriptor_json, whole.descriptor_json);
}

// Payloads that run ahead of the writer are held in memory only up to a
// bound: past it, a deliverer waits, and the record the writer needs next
// always gets through and lets the others go on.
TEST(PackStream, PayloadsAheadOfTheWriterAreBounded) {
  constexpr std::size_t kPayload = 16 << 20;
  constexpr std::size_t kAhead = 8;
  // The eight payloads together exceed the waiting bound by more than one payload, so some of the
  // deliveries must block.
  static_assert(kAhead * kPayload > kWaitingPayloadBytes + kPayload);
  MemoryStorage storage;
  auto stream = PackStream::start(storage, kKey);
  ASSERT_TRUE(stream);
  std::atomic<std::size_t> delivered{0};
  std::thread ahead([&] {
    for (std::size_t i = 1; i <= kAhead; ++i) {
      ASSERT_TRUE((*stream)->deliver(i, ReusedBytes(kPayload, static_cast<std::uint8_t>(i))));
      ++delivered;
    }
  });
  // The test expects kWaitingPayloadBytes / kPayload + 1 deliveries to complete before the
  // delivering thread blocks.
  const std::size_t allowed = kWaitingPayloadBytes / kPayload + 1;
  while (delivered < allowed) std::this_thread::yield();
  // The pause gives a delivery that was wrongly let through time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(delivered, allowed);  // the rest wait for the writer

  // Index 0 is the payload the writer needs next. Delivering it lets the writer drain the waiting
  // payloads, so the blocked thread can finish.
  ASSERT_TRUE((*stream)->deliver(0, ReusedBytes(1, 0)));
  ahead.join();
  std::vector<TensorEntry> records = {record("r0", TensorStorage::Full, 1)};
  for (std::size_t i = 1; i <= kAhead; ++i) records.push_back(record("r" + std::to_string(i), TensorStorage::Full, kPayload));
  const Result<PackLayout> layout = (*stream)->finish(descriptor_of(records));
  ASSERT_TRUE(layout) << layout.error().display();
  // The byte after the header, r0's single byte and r1's payload is the first byte of r2, which
  // was filled with 2.
  EXPECT_EQ(storage.get(kKey)->at(32 + 1 + kPayload), 2);
}

TEST(PackStream, AFailedWriteFailsDeliveryAndFinishAndLeavesNoPack) {
  FailingAppendStorage storage(3);  // the placeholder header, the first payload, then the failure
  auto stream = PackStream::start(storage, kKey);
  ASSERT_TRUE(stream);
  // deliver(1) still reports success even though its append is the one that fails. The failure is
  // reported by finish.
  ASSERT_TRUE((*stream)->deliver(0, ReusedBytes(10, 1)));
  ASSERT_TRUE((*stream)->deliver(1, ReusedBytes(10, 2)));
  const Result<PackLayout> finished = (*stream)->finish(
      descriptor_of({record("a", TensorStorage::Full, 10), record("b", TensorStorage::Full, 10)}));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), TarnwickError::Kind::Io);
  // Once the stream has failed, every later delivery fails too.
  EXPECT_FALSE((*stream)->deliver(2, ReusedBytes(1, 3)));
  // Resetting the optional destroys the stream, and the key must still be absent afterwards.
  stream->reset();
  EXPECT_FALSE(*storage.exists(kKey));
}

TEST(PackStream, DroppedBeforeFinishLeavesNoPack) {
  MemoryStorage storage;
  {
    auto stream = PackStream::start(storage, kKey);
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->deliver(1, ReusedBytes(10, 2)));  // waits for 0, which never comes
  }
  // A stream destroyed before finish leaves nothing under the key.
  EXPECT_FALSE(*storage.exists(kKey));
}

TEST(PackStream, PayloadsThatDisagreeWithTheRecordsAreRefused) {
  MemoryStorage storage;
  auto stream = PackStream::start(storage, kKey);
  ASSERT_TRUE((*stream)->deliver(0, ReusedBytes(10, 1)));
  // 10 bytes were delivered against a record of 12, so finish refuses, names both byte counts and
  // leaves no object.
  const Result<PackLayout> finished = (*stream)->finish(descriptor_of({record("a", TensorStorage::Full, 12)}));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), kKey + ": 10 payload bytes written for records of 12");
  EXPECT_FALSE(*storage.exists(kKey));
}

}  // namespace
}  // namespace tarnwick
