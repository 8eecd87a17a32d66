/*
 * Manages lock files in the store's locks directory: one lock allows a single writer per store,
 * and per-writer locks let start-up repair tell whether a temporary file's writer is still
 * running. lock_store_writer takes the "writer" lock and describes its holder, or reports who
 * holds it. hold_liveness_lock keeps one writer_tag() lock per store and process in a process-wide
 * map. writer_liveness tests another writer's lock without creating it, and forget_gone_writers
 * deletes lock files that no one holds. A filesystem without working locks is reported once per
 * process and treated as unlocked.
 */
#include "storage/store_locks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "storage/temp_file.h"

namespace tarnwick {
namespace {

constexpr std::string_view kWriterLock = "writer";

std::string locks_dir(const std::string& root) { return join_path(root, kLocksDir); }

void say_no_locks_once(const std::string& root) {
  // The flag is process-wide rather than per root, so the warning is printed once per process even
  // when several stores are opened. exchange keeps it to one print across threads.
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr,
               "[Tarnwick] The filesystem of %s has no working file locks: a second writer of the store is "
               "not refused, and a temporary file left by a writer on another host or in another pid "
               "namespace is removed only once unmodified for a day\n",
               quoted_path(root).c_str());
}

Result<FileLock> take_in_locks_dir(const std::string& root, std::string_view name) {
  const std::string dir = locks_dir(root);
  // EEXIST is accepted, so an existing directory, or one created by another opener at the same
  // moment, is used as it is.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return Err(TarnwickError::io(errno, TarnwickError::io(errno).text() + " at path " + quoted_path(dir)));
  }
  return FileLock::take(join_path(dir, name), /*create=*/true);
}

}  // namespace

Result<std::optional<FileLock>> lock_store_writer(const std::string& root) {
  TRY(FileLock lock, take_in_locks_dir(root, kWriterLock));
  switch (lock.outcome()) {
    case FileLock::Outcome::Taken: {
      // The buffer starts zeroed and one byte less than its size is passed, so the name stays
      // NUL-terminated even if gethostname truncates it. If gethostname fails, the host is left
      // empty.
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
      lock.describe_holder("process " + std::to_string(::getpid()) + " on host " + host);
      return std::optional<FileLock>(std::move(lock));
    }
    case FileLock::Outcome::Held: {
      // The holder is read as text from the lock file; an empty file gives a generic description.
      std::string holder = read_small_file(join_path(locks_dir(root), kWriterLock));
      if (holder.empty()) holder = "a process that has not said which";
      return Err(TarnwickError::storage(
          "the store at " + quoted_path(root) + " is being written by another manager (" + holder +
          "); a store has one writer: stop that one, or open this one with read_only=True"));
    }
    case FileLock::Outcome::Unsupported:
    case FileLock::Outcome::Missing:
      say_no_locks_once(root);
      // The store opens with no writer lock, so a second writer is not refused.
      return std::optional<FileLock>();
  }
  return std::optional<FileLock>();
}

std::shared_ptr<const FileLock> hold_liveness_lock(const std::string& root) {
  // One lock per process and store: a second open of the same file in this
  // process would find it held. The store is known by its directory's
  // identity, whatever path names it; the pid, because a forked child
  // needs its own.
  struct stat st;
  // A root that cannot be stat'ed gets no liveness lock; the caller receives null.
  if (::stat(root.c_str(), &st) != 0) return nullptr;
  using Key = std::tuple<dev_t, ino_t, pid_t>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<const FileLock>> held;
  const Key key{st.st_dev, st.st_ino, ::getpid()};
  std::lock_guard guard(mutex);
  // An absent key creates an empty entry, and an expired lock yields null, so either case falls
  // through and takes the lock again. Entries stay in the map and are overwritten on the next
  // take.
  if (std::shared_ptr<const FileLock> lock = held[key].lock()) return lock;
  Result<FileLock> lock = take_in_locks_dir(root, writer_tag());
  if (!lock) return nullptr;
  if (lock->outcome() == FileLock::Outcome::Unsupported) say_no_locks_once(root);
  // Any outcome other than Taken gives null, but only Unsupported prints the warning.
  if (!lock->taken()) return nullptr;
  auto shared = std::make_shared<const FileLock>(std::move(*lock));
  held[key] = shared;
  return shared;
}

WriterLiveness writer_liveness(const std::string& root, std::string_view tag) {
  // An empty tag and the store writer's lock name are never judged: neither is a per-writer
  // liveness lock.
  if (tag.empty() || tag == kWriterLock) return WriterLiveness::Unknown;
  // create=false keeps the test from leaving a file behind for a writer that is gone. If nobody
  // holds the lock, the lock is taken, and that means the writer is gone.
  Result<FileLock> lock = FileLock::take(join_path(locks_dir(root), tag), /*create=*/false);
  if (!lock) return WriterLiveness::Unknown;
  switch (lock->outcome()) {
    case FileLock::Outcome::Taken: return WriterLiveness::Gone;
    case FileLock::Outcome::Held: return WriterLiveness::Alive;
    default: return WriterLiveness::Unknown;
  }
}

void forget_gone_writers(const std::string& root, const std::function<bool(std::string_view)>& in_use) {
  const std::string dir = locks_dir(root);
  std::vector<std::string> names;
  // A locks directory that cannot be opened gives no names, so nothing is removed.
  if (DIR* stream = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
    ::closedir(stream);
  }
  for (const std::string& name : names) {
    // Names that in_use reports are kept.
    if (name == "." || name == ".." || name == kWriterLock || in_use(name)) continue;
    const std::string path = join_path(dir, name);
    // hold_liveness_lock notes that a second open in the same process finds the lock held. This
    // process's own tag therefore never counts as taken and is not unlinked.
    Result<FileLock> lock = FileLock::take(path, /*create=*/false);
    // Removed while held: a writer that opened it meanwhile opens again.
    if (lock && lock->taken()) ::unlink(path.c_str());
  }
}

}  // namespace tarnwick
