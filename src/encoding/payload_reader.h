#pragma once
// Reading a load's payloads ahead of the workers that decode them.
//
// Large payloads are read around the page cache (LocalStorage::read_range),
// which costs the CPU nothing but leaves a worker that reads for itself
// idle until the disk answers: about a third of a cold load. A
// PayloadReader reads them instead, in target order, on a thread of its own
// ("tarnwick-reader") that lives as long as the object; workers take each
// payload as they start its target. At most kReadAheadBytes of payloads
// wait to be taken, beside the one being read. Small payloads, and any
// target when the thread cannot be started, are read by the workers as
// before.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "encoding/load_pipeline.h"
#include "format/error.h"
#include "storage/storage.h"

namespace tarnwick {

class PayloadReader {
 public:
  static constexpr std::uint64_t kReadAheadBytes = std::uint64_t{64} << 20;
  // Payloads smaller than this are left to the workers.
  static constexpr std::uint64_t kReadFromBytes = std::uint64_t{1} << 20;

  // Starts reading the payloads of the targets' Full and DeltaXor records
  // in the rank's pack. targets and context must outlive the reader.
  PayloadReader(std::span<const LoadTarget> targets, const LoadContext& context);
  // Stops reading and joins the thread; payloads not taken are dropped.
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // The payload of target i as read_payload gives it, once read; none
  // when the reader does not read it (the caller reads it then). Each i is
  // taken at most once; any thread may call.
  std::optional<Result<RangeRead>> take(std::size_t i);

 private:
  void run();

  std::span<const LoadTarget> targets_;
  const LoadContext& context_;
  std::vector<char> read_here_;  // by target; fixed once the thread runs

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<RangeRead>>> slots_;  // guarded by mutex_
  std::uint64_t waiting_bytes_ = 0;                      // read, not taken; guarded by mutex_
  bool stop_ = false;                                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarnwick
