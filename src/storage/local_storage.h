#pragma once
// The store on the local filesystem: one file per object under root, every
// write atomic, every object zero-padded to a multiple of the alignment.
// Keys that would reach outside root are refused (see storage/key_path.h).
// Its one piece of state, the liveness lock taken before its first
// temporary file (see storage/store_locks.h), is set once under a
// once_flag: every operation may run concurrently from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/file_appender.h"
#include "storage/storage.h"
#include "storage/store_locks.h"
#include "storage/temp_file.h"

namespace tarnwick {

class LocalStorage : public StorageBackend {
 public:
  static constexpr std::uint64_t kAlignment = 4096;

  // alignment 0 writes objects unpadded.
  explicit LocalStorage(std::string root, std::uint64_t alignment = kAlignment);

  const std::string& root() const { return root_; }
  std::uint64_t alignment() const { return alignment_; }

  Result<void> put(std::string_view key, ByteSpan data) override;
  // Streams the parts to the file one after another, never joined.
  Result<void> put_parts(std::string_view key, std::span<const ByteSpan> parts) override;
  // Creates the key's missing directories and its temporary file now; the
  // bytes go to the file as they are appended.
  Result<std::unique_ptr<ObjectWriter>> start_put(std::string_view key) override;
  // The whole file, padding included. A missing path is Checkpoint not
  // found with the key as text; one that cannot be reached otherwise (no
  // permission) is the IO error naming it.
  Result<ReusedBytes> get(std::string_view key) override;
  Result<ReusedBytes> get_range(std::string_view key, std::uint64_t offset,
                          std::uint64_t length) override;
  // Whether the path can be stat'ed, following links.
  // Ranges of kDirectReadBytes and more are read around the page cache
  // where the filesystem allows it: a cold load then costs the CPU nothing
  // for the read, instead of the kernel filling the page cache and copying
  // out of it (a fifth of a load's CPU time). Smaller ranges, and
  // filesystems that refuse, read as get_range does.
  static constexpr std::uint64_t kDirectReadBytes = std::uint64_t{2} << 20;
  Result<RangeRead> read_range(std::string_view key, std::uint64_t offset,
                               std::uint64_t length) override;
  Result<bool> exists(std::string_view key) override;
  // Size, modification time and inode from stat.
  Result<std::optional<ObjectStamp>> stamp(std::string_view key) override;
  Result<void> remove(std::string_view key) override;
  // Removes the directory if it is empty; otherwise, or if it is missing or
  // not a directory, leaves it alone and still succeeds.
  Result<void> remove_dir(std::string_view key) override;
  // Renames the object to a fresh temporary name in the root; where the
  // filesystem cannot (another filesystem under the root, no rename
  // without replace), removes it.
  Result<std::optional<std::string>> set_aside(std::string_view key) override;
  // Regular files under prefix (symbolic links below it not followed), in
  // depth-first walk order, each as its key relative to root. Temporary
  // files of interrupted writes are listed too; the store's locks (the
  // root's "locks") are not.
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  // The file's size; Checkpoint not found when it cannot be stat'ed.
  Result<std::uint64_t> size(std::string_view key) override;
  // What an unprivileged writer may still use on the filesystem that holds
  // the key's nearest existing directory (a snapshots folder linked to
  // another disk is measured there).
  Result<std::optional<std::uint64_t>> free_bytes(std::string_view key) override;
  // Directories directly under prefix (not symbolic links); none when
  // prefix is missing.
  Result<std::vector<std::string>> list_directories(std::string_view prefix) override;
  // By the writer's liveness lock; by the name and age where it cannot tell.
  TempFileState temp_file_state(std::string_view key) override;
  // Removes the liveness locks of writers gone that no temporary file in
  // the store names any more.
  void forget_gone_writers() override;
  // "locks/writer" under the root (see storage/store_locks.h).
  Result<std::unique_ptr<WriterLock>> lock_for_writing() override;

 protected:
  // Whether writes are flushed to the device: the process-wide switch.
  virtual bool fsync_writes() const;
  // Flushes one directory's entries; a write calls it best-effort, in the
  // order its protocol fixes.
  virtual Result<void> sync_dir(const std::string& path) const;

 private:
  friend class LocalObjectWriter;

  // Takes this process's liveness lock on the store, once, before a
  // temporary file is made; a store where it cannot be had goes on
  // without it.
  void hold_liveness() const;

  struct Liveness {
    std::once_flag once;
    std::shared_ptr<const FileLock> lock;
  };

  std::string root_;
  std::uint64_t alignment_;
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
};

// An object of a LocalStorage on its way: its temporary file, written as
// bytes are appended, renamed onto the key at commit.
class LocalObjectWriter : public ObjectWriter {
 public:
  LocalObjectWriter(const LocalStorage& storage, std::string target, std::string dir,
                    std::vector<std::string> missing, TempFile temp);

  Result<void> append(ByteSpan bytes) override;
  Result<void> commit(ByteSpan head) override;

 private:
  Result<void> finish_and_persist(ByteSpan head);

  const LocalStorage& storage_;
  std::string target_;                // the object's path
  std::string dir_;                   // its directory
  std::vector<std::string> missing_;  // directories start_put created, innermost first
  TempFile temp_;
  bool durable_;
  FileAppender appender_;
};

}  // namespace tarnwick
