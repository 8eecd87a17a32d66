#pragma once
// A rank's pack written while its tensors are still being encoded.
//
// 1. start opens the pack's object (its temporary file) and writes 32 zero
//    bytes where the header goes.
// 2. Encoding tasks deliver each payload as soon as it is compressed, in any
//    order; a thread of the stream's own appends them in record order and
//    frees each one once written, so compressing and writing overlap and
//    payload buffers are reused while the save is still running.
// 3. finish waits for the last payload, lays out the descriptor from the
//    records, appends it and commits the object with the real header. The
//    bytes are those of a pack written in one piece.
// Dropping the stream before finish succeeds discards the object.
//
// The writer thread is a departure made for speed: one thread beside the
// pool ("tarnwick-writer"), alive only while its pack is written, so that
// encoding tasks never wait for the disk and a save takes about the slower
// of compressing and writing rather than their sum. What it guarantees is
// unchanged: nothing is visible under the key until finish commits it, and
// the bytes are exactly those of a pack written in one piece.
//
// Payloads waiting for the writer are bounded: while they hold more than
// kWaitingPayloadBytes, delivering any record but the one the writer needs
// next blocks until the writer catches up. A disk slower than compression
// would otherwise gather most of a rank's payloads in memory beside the
// shadow copy. This relies on deliverers starting records in index order
// and delivering every record they start, failed ones included (empty):
// then the record the writer needs is always held by a deliverer that
// gets through, and the writer never needs the pool.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "format/bytes.h"
#include "format/error.h"
#include "format/pack.h"
#include "runtime/reused_buffers.h"
#include "storage/storage.h"

namespace tarnwick {

inline constexpr std::uint64_t kWaitingPayloadBytes = std::uint64_t{64} << 20;

class PackStream {
 public:
  // Starts the "tarnwick-writer" thread.
  static Result<std::unique_ptr<PackStream>> start(StorageBackend& storage, std::string key);

  PackStream(const PackStream&) = delete;
  PackStream& operator=(const PackStream&) = delete;
  ~PackStream();

  // The payload of record index (records without one deliver an empty
  // payload so the order can move on). Each index once, from any thread.
  // Fails with the write's error once writing has failed. Blocks while
  // the payloads waiting to be written exceed their bound.
  Result<void> deliver(std::size_t index, ReusedBytes payload);

  // Waits until the payload of every record but the aliases (which come
  // last) is written, then writes the descriptor and commits the pack. The
  // descriptor's records must carry the sizes of the payloads delivered.
  Result<PackLayout> finish(PackDescriptor descriptor);

 private:
  PackStream(std::unique_ptr<ObjectWriter> writer, std::string key);
  void write_in_order();

  std::unique_ptr<ObjectWriter> writer_;  // used by the thread until it ends, then by finish
  std::string key_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: payloads delivered and not yet written, by index,
  // and the bytes they and the one being written hold; the next index to
  // write; how many records finish waits for; whether the stream is being
  // dropped; the first write error; payload bytes written.
  std::map<std::size_t, ReusedBytes> waiting_;
  std::uint64_t held_bytes_ = 0;
  std::size_t next_ = 0;
  std::optional<std::size_t> expected_;
  bool dropping_ = false;
  std::optional<TarnwickError> error_;
  std::uint64_t payload_bytes_ = 0;

  std::thread thread_;
};

}  // namespace tarnwick
