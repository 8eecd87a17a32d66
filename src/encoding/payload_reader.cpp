/*
 * Reads the large pack payloads of Full and DeltaXor records on a background thread, ahead of the
 * workers that decode them. The constructor flags each payload the reader will read and starts the
 * thread only when some payload is flagged. run walks the groups in order, waits while
 * waiting_bytes_ is at or above kReadAheadBytes, reads a group's flagged payloads and parks them
 * in slots_. take blocks until its group's slot is filled, empties it, subtracts its bytes and
 * wakes the reader.
 */
#include "encoding/payload_reader.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "encoding/payload_lookup.h"
#include "runtime/threads.h"

namespace tarnwick {

PayloadReader::PayloadReader(std::vector<std::vector<PayloadToRead>> groups, StorageBackend& storage)
    : groups_(std::move(groups)), storage_(storage), read_here_(groups_.size()), slots_(groups_.size()) {
  bool any = false;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (const PayloadToRead& payload : groups_[g]) {
      const TensorEntry* record = payload.record;
      // A payload counts as in a pack only when the pointer is set and the optional it points to
      // holds a pack name.
      const bool in_pack = record != nullptr && payload.pack_file && *payload.pack_file &&
                           (record->storage == TensorStorage::Full ||
                            record->storage == TensorStorage::DeltaXor);
      // A given length overrides compressed_size: a 512 KiB region of a 10 MiB payload is below
      // kReadFromBytes (1 MiB), so a worker reads it.
      read_here_[g].push_back(in_pack && payload.length.value_or(record->compressed_size) >= kReadFromBytes);
      any = any || read_here_[g].back();
    }
  }
  if (!any) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // With every flag cleared, reads_here is false for every group, so take returns empty entries
    // and the workers read everything themselves.
    for (std::vector<char>& flags : read_here_) std::ranges::fill(flags, 0);
  }
}

PayloadReader::~PayloadReader() {
  {
    std::lock_guard lock(mutex_);
    // The reader sees stop_ only at its next wait before a group; a read already under way
    // finishes first.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PayloadReader::reads_here(std::size_t group) const {
  return std::ranges::any_of(read_here_[group], [](char flag) { return flag != 0; });
}

void PayloadReader::run() {
  set_current_thread_name("tarnwick-reader");
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (!reads_here(g)) continue;
    {
      // Groups are taken in about their order, so the ones waiting are
      // taken before group g is, and the bound cannot hold up the worker
      // that waits for it.
      std::unique_lock lock(mutex_);
      // The bound is checked once per group, not per payload, so one group's reads can take
      // waiting_bytes_ past it.
      changed_.wait(lock, [&] { return stop_ || waiting_bytes_ < kReadAheadBytes; });
      if (stop_) return;
    }
    TakenPayloads reads(groups_[g].size());
    std::uint64_t bytes = 0;
    for (std::size_t p = 0; p < groups_[g].size(); ++p) {
      if (!read_here_[g][p]) continue;
      const PayloadToRead& payload = groups_[g][p];
      reads[p].emplace(without_bad_alloc([&] {
        if (payload.length) {
          return storage_.read_range(**payload.pack_file, payload.record->offset + payload.from, *payload.length);
        }
        return read_payload(*payload.record, *payload.pack_file, storage_);
      }));
      // Failed reads are parked as errors but add nothing to waiting_bytes_.
      if (*reads[p]) bytes += (*reads[p])->size;
    }
    {
      std::lock_guard lock(mutex_);
      waiting_bytes_ += bytes;
      slots_[g].emplace(std::move(reads));
    }
    changed_.notify_all();
  }
}

TakenPayloads PayloadReader::take(std::size_t i) {
  // Groups the reader never reads return at once, without the lock, with every entry none.
  if (!reads_here(i)) return TakenPayloads(groups_[i].size());
  TakenPayloads taken;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[i].has_value(); });
    taken = std::move(*slots_[i]);
    slots_[i].reset();
    for (const std::optional<Result<RangeRead>>& read : taken) {
      // Subtracts exactly what run added for this group, so waiting_bytes_ stays the total of the
      // payloads still parked.
      if (read && *read) waiting_bytes_ -= (*read)->size;
    }
  }
  changed_.notify_all();
  return taken;
}

}  // namespace tarnwick
