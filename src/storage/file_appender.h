#pragma once
// Writes a new file front to back, bypassing the page cache where the
// filesystem allows it.
//
// Buffered writes of a large object fill fresh page-cache pages, which on
// this kind of virtual machine are slow to touch for the first time, and
// leave all the work to fsync: 940 MiB took 2 to 3 s to write and sync that
// way, and 0.6 to 0.8 s written with O_DIRECT from a warm staging buffer.
//
// In direct mode appended bytes are copied into a staging buffer (reused
// between files, aligned to 2 MiB) and each full buffer is written at an
// aligned offset; finish() writes the last whole blocks the same way and the
// final partial block through the page cache. Where the filesystem refuses
// O_DIRECT, every write goes through the page cache instead.

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/bytes.h"
#include "format/error.h"
#include "runtime/reused_buffers.h"

namespace tarnwick {

class FileAppender {
 public:
  static constexpr std::size_t kBlockBytes = 4096;
  static constexpr std::size_t kStageBytes = std::size_t{8} << 20;

  // fd: an empty file open for writing; the caller keeps owning it. direct:
  // try to bypass the page cache.
  FileAppender(int fd, bool direct);

  Result<void> append(ByteSpan bytes);
  Result<void> append_zeros(std::uint64_t count);

  // Replaces the first head.size() bytes, which must have been appended
  // already and be at most kBlockBytes long.
  Result<void> overwrite_head(ByteSpan head);

  // Writes whatever is still staged; afterwards the file holds exactly the
  // bytes appended. Call once, last.
  Result<void> finish();

  std::uint64_t size() const { return size_; }
  bool direct() const { return direct_; }

 private:
  Result<void> flush_stage();
  // pwrite of all of data at offset; an O_DIRECT write the filesystem
  // refuses is retried through the page cache, which then serves the rest.
  Result<void> write_at(ByteSpan data, std::uint64_t offset);
  void stop_direct();

  int fd_;
  bool direct_;
  ReusedBytes stage_;                     // direct mode: bytes not yet written
  std::size_t staged_ = 0;          // used bytes of stage_
  std::uint64_t written_ = 0;       // bytes already in the file, direct mode
  std::uint64_t size_ = 0;          // bytes appended
  std::array<std::uint8_t, kBlockBytes> first_block_{};  // bytes [0, 4096) as they must end up
  bool head_pending_ = false;       // first_block_ differs from what was written
};

}  // namespace tarnwick
