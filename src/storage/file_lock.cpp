/*
 * Takes an exclusive lock on a whole file without waiting, and reads and writes the short text a
 * holder leaves in it. take() keeps the descriptor open only in a FileLock whose outcome is Taken;
 * every other outcome closes it on return. describe_holder() writes through that descriptor, and
 * read_small_file() is how other processes read the text back.
 */
#include "storage/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

Result<FileLock> FileLock::take(const std::string& path, bool create) {
  // Each pass opens and locks afresh; after nine passes whose lock landed on a file the path no
  // longer names, the result is Held.
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
    if (fd.get() < 0) {
      // Missing only when not creating; with create, an ENOENT such as a missing parent directory
      // is an Io error.
      if (errno == ENOENT && !create) return FileLock(Outcome::Missing, UniqueFd());
      return Err(TarnwickError::io(errno, TarnwickError::io(errno).text() + " at path " + quoted_path(path)));
    }
    // Zeroed l_start and l_len with SEEK_SET cover the whole file, and l_pid must stay 0 for an
    // open file description lock.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      // Any errno other than a conflicting lock counts as the filesystem having no working locks.
      if (error == EAGAIN || error == EACCES) return FileLock(Outcome::Held, UniqueFd());
      return FileLock(Outcome::Unsupported, UniqueFd());
    }
    // Whoever removes a lock file does so holding its lock: a path that no
    // longer names the file locked here is to be opened again.
    struct stat opened, named;
    // A failed stat means the path was removed after the open; that retries too.
    if (::fstat(fd.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      return FileLock(Outcome::Taken, std::move(fd));
    }
    if (attempt >= 8) return FileLock(Outcome::Held, UniqueFd());
  }
}

void FileLock::describe_holder(const std::string& text) const {
  // Truncating first keeps a longer earlier text from leaving its tail after a shorter one.
  if (fd_.get() < 0 || ::ftruncate(fd_.get(), 0) != 0) return;
  (void)::pwrite(fd_.get(), text.data(), text.size(), 0);
}

std::string read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  // At most 256 bytes are read; trailing newlines and NULs are stripped, so a failed or empty read
  // gives "".
  std::string text(256, '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace tarnwick
