#include "encoding/payload_reader.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "encoding/payload_lookup.h"
#include "runtime/threads.h"

namespace tarnwick {

PayloadReader::PayloadReader(std::vector<PayloadToRead> payloads, StorageBackend& storage)
    : payloads_(std::move(payloads)),
      storage_(storage),
      read_here_(payloads_.size(), 0),
      slots_(payloads_.size()) {
  bool any = false;
  for (std::size_t i = 0; i < payloads_.size(); ++i) {
    const TensorEntry* record = payloads_[i].record;
    const bool payload_in_pack = record != nullptr && payloads_[i].pack_file && *payloads_[i].pack_file &&
                                 (record->storage == TensorStorage::Full ||
                                  record->storage == TensorStorage::DeltaXor);
    read_here_[i] = payload_in_pack && record->compressed_size >= kReadFromBytes;
    any = any || read_here_[i];
  }
  if (!any) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    read_here_.assign(payloads_.size(), 0);
  }
}

PayloadReader::~PayloadReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PayloadReader::run() {
  set_current_thread_name("tarnwick-reader");
  for (std::size_t i = 0; i < payloads_.size(); ++i) {
    if (!read_here_[i]) continue;
    {
      // Payloads are taken in about their order, so the ones waiting are
      // taken before payload i is, and the bound cannot hold up the worker
      // that waits for it.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || waiting_bytes_ < kReadAheadBytes; });
      if (stop_) return;
    }
    Result<RangeRead> read = [&]() -> Result<RangeRead> {
      try {
        return read_payload(*payloads_[i].record, *payloads_[i].pack_file, storage_);
      } catch (const std::bad_alloc&) {
        return Err(TarnwickError::io(ENOMEM));
      }
    }();
    {
      std::lock_guard lock(mutex_);
      if (read) waiting_bytes_ += read->size;
      slots_[i].emplace(std::move(read));
    }
    changed_.notify_all();
  }
}

std::optional<Result<RangeRead>> PayloadReader::take(std::size_t i) {
  if (!read_here_[i]) return std::nullopt;
  std::optional<Result<RangeRead>> taken;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[i].has_value(); });
    taken = std::move(slots_[i]);
    slots_[i].reset();
    if (*taken) waiting_bytes_ -= (*taken)->size;
  }
  changed_.notify_all();
  return taken;
}

}  // namespace tarnwick
