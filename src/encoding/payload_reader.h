#pragma once
// Reading payloads ahead of the workers that decode them (a load's, a
// merge's).
//
// Large payloads are read around the page cache (LocalStorage::read_range),
// which costs the CPU nothing but leaves a worker that reads for itself
// idle until the disk answers: about a third of a cold load, a fifth of a
// merge. A PayloadReader reads them instead, in the order given, on a
// thread of its own ("tarnwick-reader") that lives as long as the object;
// workers take them as they start the work they are for, in about the
// same order. The payloads of one piece of work (a merged tensor's base
// and its own) form a group, read and taken as one: a task that fails
// half-way through its inputs has taken them all, so nothing it leaves
// behind holds up the reader. The reader waits before a group while
// kReadAheadBytes of payloads wait to be taken, so beside those at most
// one group is in memory. Small payloads, payloads outside a pack, and any
// payload when the thread cannot be started, are read by the workers as
// before.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// One payload to read: its record and the pack that holds it.
struct PayloadToRead {
  const TensorEntry* record = nullptr;                    // none: nothing to read here
  const std::optional<std::string>* pack_file = nullptr;  // none, or none inside: not in a pack
  // Only length bytes of the payload from its byte `from` (a region's
  // frames), read with one read_range; none: the whole payload, as
  // read_payload reads it.
  std::uint64_t from = 0;
  std::optional<std::uint64_t> length = std::nullopt;
};

// A group's payloads as taken, in the group's order: each as read_payload
// gives it, or none when the reader does not read it (the taker reads it
// then).
using TakenPayloads = std::vector<std::optional<Result<RangeRead>>>;

class PayloadReader {
 public:
  static constexpr std::uint64_t kReadAheadBytes = std::uint64_t{64} << 20;
  // Payloads smaller than this are left to the workers.
  static constexpr std::uint64_t kReadFromBytes = std::uint64_t{1} << 20;

  // Starts reading the payloads of the Full and DeltaXor records given,
  // group after group. The records and packs must outlive the reader.
  // Whoever starts the work of group i takes it before waiting for any
  // later group: then the bound on what waits cannot hold the reader up.
  PayloadReader(std::vector<std::vector<PayloadToRead>> groups, StorageBackend& storage);
  // Stops reading and joins the thread; payloads not taken are dropped.
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // Group i, once read. Each i is taken at most once; any thread may call.
  TakenPayloads take(std::size_t i);

 private:
  void run();
  bool reads_here(std::size_t group) const;

  std::vector<std::vector<PayloadToRead>> groups_;
  StorageBackend& storage_;
  std::vector<std::vector<char>> read_here_;  // by group and payload; fixed once the thread runs

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<TakenPayloads>> slots_;  // by group; guarded by mutex_
  std::uint64_t waiting_bytes_ = 0;                  // read, not taken; guarded by mutex_
  bool stop_ = false;                                // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarnwick
