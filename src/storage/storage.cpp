/*
 * Supplies the default versions of StorageBackend's optional methods, built only on the pure
 * virtual calls each backend provides. put_parts joins the parts and calls put. start_put hands
 * out a GatheringWriter, which keeps the bytes in memory and commits them through put_parts.
 * put_from copies in chunks through read_range and start_put, read_range wraps get_range, and size
 * reads the object whole. The other defaults answer that the backend cannot tell, or do nothing.
 */
#include "storage/storage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "storage/temp_file.h"

namespace tarnwick {

// The total is summed first so the buffer is allocated once. Parts of 3 and 5 bytes give an 8-byte
// buffer, with the second part copied at offset 3. A failed allocation becomes an ENOMEM error
// rather than an exception.
Result<void> StorageBackend::put_parts(std::string_view key, std::span<const ByteSpan> parts) {
  std::size_t total = 0;
  for (const ByteSpan& part : parts) total += part.size();
  ReusedBytes joined;
  try {
    joined.resize(total);
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
  std::size_t at = 0;
  for (const ByteSpan& part : parts) {
    // An empty part may carry no data pointer, so it is never handed to memcpy.
    if (!part.empty()) std::memcpy(joined.data() + at, part.data(), part.size());
    at += part.size();
  }
  return put(key, joined);
}

Result<void> StorageBackend::put_from(std::string_view key, StorageBackend& source) {
  // The first chunk is all of most objects: one read, as a get would be,
  // and no size asked for.
  Result<RangeRead> read = source.read_range(key, 0, kCopyChunkBytes);
  if (!read) {
    // An empty object has no byte to ask for: a bucket refuses the range.
    if (read.error().kind() != TarnwickError::Kind::CheckpointNotFound) {
      // When the failure is not a missing object, the source is asked for its size. A size of zero
      // stores an empty object. Any other answer, including a failed size request, returns the
      // original read error.
      if (const Result<std::uint64_t> size = source.size(key); size && *size == 0) return put(key, {});
    }
    return Err(std::move(read).error());
  }
  std::optional<RangeRead> first = std::move(*read);
  // A first read shorter than a chunk is the whole object. A 5 MiB object is stored with one put
  // and no size request, while an object of exactly 16 MiB goes on to the chunked path.
  if (first->size < kCopyChunkBytes) return put(key, first->view());
  TRY(const std::uint64_t size, source.size(key));
  TRY(std::unique_ptr<ObjectWriter> writer, start_put(key));
  TRY_VOID(writer->append(first->view()));
  // The first chunk is released once appended, so at most one chunk is held at a time.
  first.reset();
  // For a 40 MiB source this reads 16 MiB at offset 16 MiB, then 8 MiB at offset 32 MiB.
  for (std::uint64_t at = kCopyChunkBytes; at < size; at += kCopyChunkBytes) {
    const std::uint64_t length = std::min(kCopyChunkBytes, size - at);
    TRY(const RangeRead chunk, source.read_range(key, at, length));
    // A short chunk means the source shrank. Returning drops the writer uncommitted, so nothing is
    // stored.
    if (chunk.size != length) {
      return Err(TarnwickError::storage(std::string(key) + " changed while it was copied: it ended at byte " +
                                        std::to_string(at + chunk.size) + " of " + std::to_string(size)));
    }
    TRY_VOID(writer->append(chunk.view()));
  }
  // The first read returned a full chunk, so a smaller size means the object shrank between the
  // read and the size request.
  if (size < kCopyChunkBytes) {
    return Err(TarnwickError::storage(std::string(key) + " changed while it was copied: it is " +
                                      std::to_string(size) + " bytes, after a first read of " +
                                      std::to_string(kCopyChunkBytes)));
  }
  // An empty head leaves every appended byte as it is.
  return writer->commit({});
}

// This default moves the whole object to learn its length.
Result<std::uint64_t> StorageBackend::size(std::string_view key) {
  TRY(const ReusedBytes object, get(key));
  return object.size();
}

Result<std::optional<std::uint64_t>> StorageBackend::free_bytes(std::string_view) {
  return std::nullopt;
}

Result<std::optional<ObjectStamp>> StorageBackend::stamp(std::string_view) { return std::nullopt; }

Result<std::vector<std::string>> StorageBackend::list_directories(std::string_view) {
  return std::vector<std::string>{};
}

namespace {

// Keeps a reference to its backend, which must outlive it, and holds the whole object in memory
// until commit.
class GatheringWriter : public ObjectWriter {
 public:
  GatheringWriter(StorageBackend& storage, std::string key) : storage_(storage), key_(std::move(key)) {}

  Result<void> append(ByteSpan bytes) override {
    try {
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return Err(TarnwickError::io(ENOMEM));
    }
    return {};
  }

  Result<void> commit(ByteSpan head) override {
    if (head.size() > bytes_.size()) {
      return Err(TarnwickError::storage("a head of " + std::to_string(head.size()) +
                                        " bytes cannot replace the start of an object of " +
                                        std::to_string(bytes_.size()) + " bytes"));
    }
    // With a 4-byte head over 10 appended bytes, bytes 0 to 3 are overwritten and all 10 bytes are
    // stored.
    if (!head.empty()) std::memcpy(bytes_.data(), head.data(), head.size());
    const ByteSpan whole(bytes_);
    // Passed as a one-part span. The default put_parts copies it once more into a joined buffer
    // before calling put.
    return storage_.put_parts(key_, std::span<const ByteSpan>(&whole, 1));
  }

 private:
  StorageBackend& storage_;
  std::string key_;
  ReusedBytes bytes_;
};

}  // namespace

Result<std::unique_ptr<ObjectWriter>> StorageBackend::start_put(std::string_view key) {
  return std::unique_ptr<ObjectWriter>(std::make_unique<GatheringWriter>(*this, std::string(key)));
}

Result<void> StorageBackend::remove_dir(std::string_view) { return {}; }

Result<std::optional<std::string>> StorageBackend::set_aside(std::string_view key) {
  TRY_VOID(remove(key));
  // Returning none tells the caller that no bytes were set aside for it to remove later.
  return std::optional<std::string>();
}

TempFileState StorageBackend::temp_file_state(std::string_view key) {
  if (!is_temp_file_name(key)) return TempFileState::NotTemporary;
  std::optional<std::int64_t> age;
  Result<std::optional<ObjectStamp>> stamp = this->stamp(key);
  // Gone already: its writer renamed or removed it.
  if (!stamp) return TempFileState::Dead;
  if (*stamp) {
    // The age is whole seconds between the system clock and the stamp. A backend with no stamp
    // leaves age empty, so is_abandoned_temp_file receives no age.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    age = std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::nanoseconds((*stamp)->modified_ns))
              .count();
  }
  return is_abandoned_temp_file(key, age) ? TempFileState::Dead : TempFileState::Live;
}

Result<std::unique_ptr<WriterLock>> StorageBackend::lock_for_writing() {
  return std::unique_ptr<WriterLock>();
}

Result<RangeRead> StorageBackend::read_range(std::string_view key, std::uint64_t offset,
                                             std::uint64_t length) {
  TRY(ReusedBytes bytes, get_range(key, offset, length));
  const std::size_t size = bytes.size();
  // get_range returns exactly the bytes of the range, so the view starts at offset 0 and covers
  // all of them.
  return RangeRead{std::move(bytes), 0, size};
}

}  // namespace tarnwick
