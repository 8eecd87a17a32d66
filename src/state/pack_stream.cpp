/*
 * Streams a pack into an object writer while payloads arrive in any order. deliver parks each
 * payload in a map keyed by index; a dedicated thread appends them strictly by index; finish waits
 * for the non-alias count, then appends the descriptor and commits. One mutex and one condition
 * variable carry every hand-off.
 */
#include "state/pack_stream.h"

#include <array>
#include <system_error>
#include <utility>

#include "runtime/threads.h"

namespace tarnwick {

PackStream::PackStream(std::unique_ptr<ObjectWriter> writer, std::string key)
    : writer_(std::move(writer)), key_(std::move(key)) {}

Result<std::unique_ptr<PackStream>> PackStream::start(StorageBackend& storage, std::string key) {
  TRY(std::unique_ptr<ObjectWriter> writer, storage.start_put(key));
  // The zero bytes reserve the header's place, so payload offsets already match the final layout;
  // commit later supplies the real header.
  static constexpr std::array<std::uint8_t, kPackHeaderSize> kPlaceholder{};
  TRY_VOID(writer->append(kPlaceholder));
  std::unique_ptr<PackStream> stream(new PackStream(std::move(writer), std::move(key)));
  try {
    // The raw pointer stays valid because the destructor joins this thread before any member is
    // destroyed.
    stream->thread_ = std::thread([raw = stream.get()] {
      set_current_thread_name("tarnwick-writer");
      lower_current_thread_priority();
      raw->write_in_order();
    });
  } catch (const std::system_error& error) {
    return Err(TarnwickError::io(error.code().value()));
  }
  return stream;
}

PackStream::~PackStream() {
  {
    std::lock_guard lock(mutex_);
    dropping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PackStream::write_in_order() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] {
      return dropping_ || waiting_.contains(next_) || (expected_ && next_ == *expected_);
    });
    // If the writer was woken only because the count was reached, with nothing waiting at next_,
    // every expected record is written and it ends.
    if (dropping_ || !waiting_.contains(next_)) return;
    ReusedBytes payload = std::move(waiting_.extract(next_).mapped());
    // The lock is released around the append, so deliverers can queue more payloads while the disk
    // write runs.
    lock.unlock();
    Result<void> appended = writer_->append(payload);
    const std::uint64_t size = payload.size();
    const std::uint64_t held = payload.capacity();
    ReusedBytes().swap(payload);
    lock.lock();
    // Capacity, not size, is subtracted, matching what deliver added, so the bound counts the
    // memory the buffers really hold.
    held_bytes_ -= held;
    if (!appended) {
      error_ = std::move(appended.error());
      changed_.notify_all();
      return;
    }
    payload_bytes_ += size;
    ++next_;
    changed_.notify_all();
  }
}

Result<void> PackStream::deliver(std::size_t index, ReusedBytes payload) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      // index == next_ always passes the bound, so the record the writer is waiting on is never
      // blocked by payloads queued after it.
      return error_ || dropping_ || index == next_ || held_bytes_ <= kWaitingPayloadBytes;
    });
    if (error_) return Err(*error_);
    const std::uint64_t held = payload.capacity();
    try {
      waiting_.insert_or_assign(index, std::move(payload));
    } catch (const std::bad_alloc&) {
      return Err(TarnwickError::io(ENOMEM));
    }
    held_bytes_ += held;
  }
  changed_.notify_all();
  return {};
}

Result<PackLayout> PackStream::finish(PackDescriptor descriptor) {
  // Aliases come last and never deliver anything.
  std::size_t records = 0;
  for (const TensorEntry& record : descriptor.rank.tensors) records += record.storage != TensorStorage::Alias;
  std::uint64_t written = 0;
  {
    std::unique_lock lock(mutex_);
    expected_ = records;
    changed_.notify_all();
    // Setting expected_ lets the writer stop once next_ reaches the count. For example, ten
    // tensors of which two are aliases wait for indices 0 to 7.
    changed_.wait(lock, [&] { return error_ || next_ >= records; });
    if (error_) return Err(*error_);
    written = payload_bytes_;
  }
  thread_.join();
  TRY(PackLayout layout, lay_out_pack(key_, std::move(descriptor)));
  // The descriptor's declared compressed total must equal the payload bytes actually appended
  // before the descriptor is written.
  if (layout.descriptor.rank.total_compressed != written) {
    return Err(TarnwickError::storage(key_ + ": " + std::to_string(written) +
                                      " payload bytes written for records of " +
                                      std::to_string(layout.descriptor.rank.total_compressed)));
  }
  TRY_VOID(writer_->append(layout.descriptor_bytes()));
  TRY_VOID(writer_->commit(layout.header));
  return layout;
}

}  // namespace tarnwick
