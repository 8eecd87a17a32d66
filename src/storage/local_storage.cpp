// Atomic write of one object (start_put, then append and commit; put_parts
// is the same with all parts at hand):
//  1. target = root joined with the key; dir = its parent, or ".".
//  2. Record the missing directories from dir outwards.
//  3. If any are missing, create dir with all its missing ancestors.
//  4. Hold this process's liveness lock on the store (once), then create a
//     temporary file ".tmp" + 6 random letters or digits + this writer's
//     tag in dir, exclusively, mode 0666 before the umask, as open() creates
//     files (the store's owner decides through the umask who else may read
//     it): while the lock is held, no start-up repair takes the file for
//     garbage.
//  5. Write the parts one after another (start_put ends here; append goes
//     on with it). With fsync on, the bytes bypass the page cache where the
//     filesystem allows it (see storage/file_appender.h).
//  6. commit: write the head over the first bytes, then pad with zero bytes
//     up to a multiple of the alignment.
//  7. With fsync on, fsync the file.
//  8. Rename it onto the target (on failure remove it: Storage error).
//  9. Close it.
// 10. With fsync on, best-effort: sync dir, then the parent of each
//     directory created in step 3, outermost first, so each new entry is
//     durable once the object is.
// A failure in 5-7, or a writer dropped before commit, removes the temporary file; the target only ever holds
// an old object or the whole new one. A crash may leave a ".tmp" file.
// Every IO error names the path it was about (the object's, for its write).

#include "storage/local_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <optional>
#include <unordered_set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

#include "storage/filesystem.h"
#include "storage/fsync_switch.h"
#include "storage/key_path.h"

namespace tarnwick {
namespace {

struct DirEntry {
  std::string name;
  unsigned char type;  // a DT_* value, DT_UNKNOWN when readdir did not say
};

// The entries of a directory, read whole so that no descriptor stays open
// while the walk descends. Unreadable directories read as empty.
std::vector<DirEntry> read_entries(const std::string& dir) {
  std::vector<DirEntry> entries;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(stream);
  return entries;
}

unsigned char entry_type(const std::string& path, unsigned char reported) {
  if (reported != DT_UNKNOWN) return reported;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

// Depth first, each directory's entries before the next sibling. The
// store's locks are not objects: the root's "locks" is left out.
void walk(const std::string& dir, const std::string& dir_key, std::vector<std::string>& keys) {
  for (const DirEntry& entry : read_entries(dir)) {
    if (dir_key.empty() && entry.name == kLocksDir) continue;
    const std::string path = join_path(dir, entry.name);
    std::string key = join_path(dir_key, lossy_utf8(entry.name));
    switch (entry_type(path, entry.type)) {
      case DT_REG: keys.push_back(std::move(key)); break;
      case DT_DIR: walk(path, key, keys); break;
      default: break;  // links, devices, sockets, fifos
    }
  }
}

TarnwickError not_found(std::string_view key) {
  return TarnwickError::checkpoint_not_found(std::string(key));
}

Result<ReusedBytes> allocate(std::uint64_t size) {
  ReusedBytes bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  } catch (const std::length_error&) {
    return Err(TarnwickError::io(ENOMEM));
  }
  return bytes;
}

Result<ReusedBytes> read_up_to(int fd, std::uint64_t size) {
  TRY(ReusedBytes bytes, allocate(size));
  TRY(const std::size_t got, read_full(fd, bytes));
  bytes.resize(got);
  return bytes;
}

// Offsets, lengths and buffer addresses of reads around the page cache
// are multiples of this; it covers the block sizes of common disks.
constexpr std::uint64_t kDirectBlockBytes = 4096;

// [offset, offset + length) of the file at path read with O_DIRECT, from
// the block boundary at or before offset; none when the file cannot be
// read that way (the filesystem refuses, or any other failure: the caller
// then reads it the ordinary way, which reports errors as they are).
std::optional<RangeRead> read_direct(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= file_size) return std::nullopt;
  length = std::min(length, file_size - offset);
  const std::uint64_t begin = offset - offset % kDirectBlockBytes;
  const std::uint64_t skip = offset - begin;
  const std::uint64_t span = (skip + length + kDirectBlockBytes - 1) / kDirectBlockBytes * kDirectBlockBytes;
  Result<ReusedBytes> buffer = allocate(span);
  if (!buffer || reinterpret_cast<std::uintptr_t>(buffer->data()) % kDirectBlockBytes != 0) return std::nullopt;
  std::uint64_t done = 0;
  while (done < span) {
    const ssize_t got = ::pread(fd.get(), buffer->data() + done, span - done, static_cast<off_t>(begin + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
    if (done % kDirectBlockBytes != 0) break;  // the end of the file
  }
  if (done < skip + length) return std::nullopt;
  return RangeRead{std::move(*buffer), static_cast<std::size_t>(skip), static_cast<std::size_t>(length)};
}

}  // namespace

LocalStorage::LocalStorage(std::string root, std::uint64_t alignment)
    : root_(std::move(root)), alignment_(alignment) {}

bool LocalStorage::fsync_writes() const { return fsync_enabled(); }

Result<void> LocalStorage::sync_dir(const std::string& path) const {
  return ::tarnwick::sync_dir(path);
}

Result<void> LocalStorage::put(std::string_view key, ByteSpan data) {
  return put_parts(key, std::span<const ByteSpan>(&data, 1));
}

Result<void> LocalStorage::put_parts(std::string_view key, std::span<const ByteSpan> parts) {
  TRY(std::unique_ptr<ObjectWriter> writer, start_put(key));
  for (const ByteSpan& part : parts) TRY_VOID(writer->append(part));
  return writer->commit({});
}

Result<std::unique_ptr<ObjectWriter>> LocalStorage::start_put(std::string_view key) {
  TRY(KeyPath target, key_path(root_, key, KeyUse::Object));
  std::string dir = parent_path(target.path);
  if (dir.empty()) dir.push_back('.');

  std::vector<std::string> missing;  // innermost first
  for (std::string at = dir; !at.empty() && !path_exists(at); at = parent_path(at)) {
    missing.push_back(at);
  }
  // Another process's start-up repair removes empty snapshot directories:
  // one may go between its creation here and the temporary file's, so a
  // vanished directory is made again, a few times.
  hold_liveness();
  for (int attempt = 0;; ++attempt) {
    if (!missing.empty() || attempt > 0) TRY_VOID(create_directories(dir));
    Result<TempFile> temp = TempFile::create(dir);
    if (!temp && temp.error().os_errno() == ENOENT && attempt < 3) continue;
    TRY(TempFile created, std::move(temp));
    return std::unique_ptr<ObjectWriter>(std::make_unique<LocalObjectWriter>(
        *this, std::move(target.path), std::move(dir), std::move(missing), std::move(created)));
  }
}

LocalObjectWriter::LocalObjectWriter(const LocalStorage& storage, std::string target,
                                     std::string dir, std::vector<std::string> missing,
                                     TempFile temp)
    : storage_(storage),
      target_(std::move(target)),
      dir_(std::move(dir)),
      missing_(std::move(missing)),
      temp_(std::move(temp)),
      durable_(storage.fsync_writes()),
      // Only a write that must reach the device gains from skipping the
      // page cache; without fsync the cache absorbs it faster.
      appender_(temp_.fd(), durable_) {}

Result<void> LocalObjectWriter::append(ByteSpan bytes) {
  Result<void> appended = appender_.append(bytes);
  if (!appended) return Err(at_path(std::move(appended).error(), target_));
  return appended;
}

Result<void> LocalObjectWriter::commit(ByteSpan head) {
  Result<void> committed = finish_and_persist(head);
  if (!committed) return Err(at_path(std::move(committed).error(), target_));
  return committed;
}

Result<void> LocalObjectWriter::finish_and_persist(ByteSpan head) {
  if (!head.empty()) TRY_VOID(appender_.overwrite_head(head));
  const std::uint64_t alignment = storage_.alignment();
  const std::uint64_t written = appender_.size();
  if (alignment != 0 && written % alignment != 0) {
    TRY_VOID(appender_.append_zeros(alignment - written % alignment));
  }
  TRY_VOID(appender_.finish());
  if (durable_) TRY_VOID(fsync_fd(temp_.fd()));
  TRY_VOID(temp_.persist(target_));
  temp_.close();

  if (durable_) {
    (void)storage_.sync_dir(dir_);
    for (auto created = missing_.rbegin(); created != missing_.rend(); ++created) {
      (void)storage_.sync_dir(parent_path(*created));
    }
  }
  return {};
}

Result<ReusedBytes> LocalStorage::get(std::string_view key) {
  TRY(const KeyPath source, key_path(root_, key, KeyUse::Object));
  struct stat st;
  if (::stat(source.path.c_str(), &st) != 0) {
    // Only a missing object is not found: one the process may not reach
    // (another user's store) must not read as a store without a manifest.
    if (errno == ENOENT || errno == ENOTDIR) return Err(not_found(key));
    return Err(io_error_at(errno, source.path));
  }
  UniqueFd fd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(io_error_at(errno, source.path));
  // Size from the open file: the path may have been replaced since stat.
  if (::fstat(fd.get(), &st) != 0) return Err(io_error_at(errno, source.path));
  Result<ReusedBytes> read = read_up_to(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!read) return Err(at_path(std::move(read).error(), source.path));
  return read;
}

Result<ReusedBytes> LocalStorage::get_range(std::string_view key, std::uint64_t offset,
                                      std::uint64_t length) {
  TRY(const KeyPath source, key_path(root_, key, KeyUse::Object));
  UniqueFd fd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Err(not_found(key));
    return Err(io_error_at(errno, source.path));
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Err(io_error_at(errno, source.path));
  }
  // The length often comes from a file header; allocating it unchecked
  // would let a damaged header ask for any amount of memory. Objects never
  // change once in place, so what remains of the file bounds the read.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(io_error_at(errno, source.path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t remaining = offset < size ? size - offset : 0;
  Result<ReusedBytes> read = read_up_to(fd.get(), std::min(length, remaining));
  if (!read) return Err(at_path(std::move(read).error(), source.path));
  return read;
}

Result<RangeRead> LocalStorage::read_range(std::string_view key, std::uint64_t offset,
                                           std::uint64_t length) {
  if (length >= kDirectReadBytes) {
    TRY(const KeyPath source, key_path(root_, key, KeyUse::Object));
    if (std::optional<RangeRead> read = read_direct(source.path, offset, length)) return std::move(*read);
  }
  return StorageBackend::read_range(key, offset, length);
}

Result<bool> LocalStorage::exists(std::string_view key) {
  TRY(const KeyPath object, key_path(root_, key, KeyUse::Object));
  return path_exists(object.path);
}

Result<std::optional<ObjectStamp>> LocalStorage::stamp(std::string_view key) {
  TRY(const KeyPath object, key_path(root_, key, KeyUse::Object));
  struct stat st;
  if (::stat(object.path.c_str(), &st) != 0) return Err(not_found(key));
  return ObjectStamp{.size = static_cast<std::uint64_t>(st.st_size),
                     .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                    st.st_mtim.tv_nsec,
                     .identity = static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> LocalStorage::remove(std::string_view key) {
  TRY(const KeyPath object, key_path(root_, key, KeyUse::Object));
  if (!path_exists(object.path)) return {};
  if (::unlink(object.path.c_str()) != 0) return Err(io_error_at(errno, object.path));
  return {};
}

Result<std::optional<std::string>> LocalStorage::set_aside(std::string_view key) {
  TRY(const KeyPath object, key_path(root_, key, KeyUse::Object));
  if (!path_exists(object.path)) return std::optional<std::string>();
  hold_liveness();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string aside = temp_file_name();
    const std::string target = join_path(root_, aside);
    if (::renameat2(AT_FDCWD, object.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return std::optional<std::string>(std::move(aside));
    }
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno != EEXIST) break;
  }
  TRY_VOID(remove(key));
  return std::optional<std::string>();
}

void LocalStorage::hold_liveness() const {
  std::call_once(liveness_->once, [&] {
    // The lock lives in the store: a first write into a new one makes it.
    (void)create_directories(root_);
    liveness_->lock = hold_liveness_lock(root_);
  });
}

TempFileState LocalStorage::temp_file_state(std::string_view key) {
  if (!is_temp_file_name(key)) return TempFileState::NotTemporary;
  switch (writer_liveness(root_, writer_tag_of(key))) {
    case WriterLiveness::Alive: return TempFileState::Live;
    case WriterLiveness::Gone: return TempFileState::Dead;
    case WriterLiveness::Unknown: break;
  }
  return StorageBackend::temp_file_state(key);
}

void LocalStorage::forget_gone_writers() {
  Result<std::vector<std::string>> keys = list("");
  if (!keys) return;
  std::unordered_set<std::string_view> in_use;
  for (const std::string& key : *keys) {
    if (const std::string_view tag = writer_tag_of(key); !tag.empty()) in_use.insert(tag);
  }
  ::tarnwick::forget_gone_writers(root_, [&](std::string_view tag) { return in_use.contains(tag); });
}

Result<std::unique_ptr<WriterLock>> LocalStorage::lock_for_writing() {
  struct Held : WriterLock {
    explicit Held(FileLock held) : lock(std::move(held)) {}
    FileLock lock;
  };
  TRY(std::optional<FileLock> lock, lock_store_writer(root_));
  if (!lock) return std::unique_ptr<WriterLock>();
  return std::unique_ptr<WriterLock>(std::make_unique<Held>(std::move(*lock)));
}

Result<void> LocalStorage::remove_dir(std::string_view key) {
  TRY(const KeyPath dir, key_path(root_, key, KeyUse::Object));
  struct stat st;
  // A directory that still holds entries stays: rmdir's refusal is the answer.
  if (::stat(dir.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(dir.path.c_str());
  return {};
}

Result<std::uint64_t> LocalStorage::size(std::string_view key) {
  TRY(const KeyPath object, key_path(root_, key, KeyUse::Object));
  struct stat st;
  if (::stat(object.path.c_str(), &st) != 0) return Err(not_found(key));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::optional<std::uint64_t>> LocalStorage::free_bytes(std::string_view key) {
  TRY(const KeyPath object, key_path(root_, key, KeyUse::Prefix));
  std::string dir = object.path;
  while (!dir.empty() && !path_exists(dir)) dir = parent_path(dir);
  if (dir.empty()) dir = ".";
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return Err(io_error_at(errno, dir));
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Result<std::vector<std::string>> LocalStorage::list(std::string_view prefix) {
  TRY(const KeyPath dir, key_path(root_, prefix, KeyUse::Prefix));
  std::vector<std::string> keys;
  try {
    struct stat st;
    if (::stat(dir.path.c_str(), &st) != 0) return keys;
    const std::string dir_key = lossy_utf8(dir.relative);
    if (S_ISREG(st.st_mode) && !dir_key.empty()) keys.push_back(dir_key);
    if (S_ISDIR(st.st_mode)) walk(dir.path, dir_key, keys);
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
  return keys;
}

Result<std::vector<std::string>> LocalStorage::list_directories(std::string_view prefix) {
  TRY(const KeyPath dir, key_path(root_, prefix, KeyUse::Prefix));
  std::vector<std::string> keys;
  try {
    const std::string dir_key = lossy_utf8(dir.relative);
    for (const DirEntry& entry : read_entries(dir.path)) {
      if (entry_type(join_path(dir.path, entry.name), entry.type) != DT_DIR) continue;
      keys.push_back(join_path(dir_key, lossy_utf8(entry.name)));
    }
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
  return keys;
}

}  // namespace tarnwick
