#pragma once
// Reading payloads ahead of the workers that decode them (a load's, a
// merge's).
//
// Large payloads are read around the page cache (LocalStorage::read_range),
// which costs the CPU nothing but leaves a worker that reads for itself
// idle until the disk answers: about a third of a cold load, a fifth of a
// merge. A PayloadReader reads them instead, in the order given, on a
// thread of its own ("tarnwick-reader") that lives as long as the object;
// workers take each payload as they start the work it is for, in about the
// same order. At most kReadAheadBytes of payloads wait to be taken, beside
// the one being read. Small payloads, payloads outside a pack, and any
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
  const TensorEntry* record = nullptr;                    // none: nothing to read at this index
  const std::optional<std::string>* pack_file = nullptr;  // none, or none inside: not in a pack
};

class PayloadReader {
 public:
  static constexpr std::uint64_t kReadAheadBytes = std::uint64_t{64} << 20;
  // Payloads smaller than this are left to the workers.
  static constexpr std::uint64_t kReadFromBytes = std::uint64_t{1} << 20;

  // Starts reading the payloads of the Full and DeltaXor records given,
  // in order. The records and packs must outlive the reader. Taking
  // payload i must not wait for a payload after it to be taken, or the
  // bound on what waits could hold the reader up.
  PayloadReader(std::vector<PayloadToRead> payloads, StorageBackend& storage);
  // Stops reading and joins the thread; payloads not taken are dropped.
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // Payload i as read_payload gives it, once read; none when the reader
  // does not read it (the caller reads it then). Each i is taken at most
  // once; any thread may call.
  std::optional<Result<RangeRead>> take(std::size_t i);

 private:
  void run();

  std::vector<PayloadToRead> payloads_;
  StorageBackend& storage_;
  std::vector<char> read_here_;  // by payload; fixed once the thread runs

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<RangeRead>>> slots_;  // guarded by mutex_
  std::uint64_t waiting_bytes_ = 0;                      // read, not taken; guarded by mutex_
  bool stop_ = false;                                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarnwick
