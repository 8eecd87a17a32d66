#pragma once
// The temporary file an atomic write goes through: created beside its
// target under a fresh random name, renamed onto the target when complete,
// removed if it is dropped before that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "format/error.h"
#include "storage/filesystem.h"

namespace tarnwick {

inline constexpr std::string_view kTempFilePrefix = ".tmp";

// ".tmp" followed by 6 characters drawn independently and uniformly from
// the letters and digits, then "." and this writer's tag. Several processes
// on several machines write into one shared store; the tag names the lock
// that tells a live writer's file from an abandoned one.
std::string temp_file_name();

// This process's tag: process id + "." + host name + "." + pid namespace
// (hexadecimal). Read on every call: a forked child writes under its own.
std::string writer_tag();

// The tag the temporary file named by key carries; empty for an untagged
// name or a name that is not a temporary file's.
std::string_view writer_tag_of(std::string_view key);

// Whether the last component of key is a name temp_file_name can draw, or
// the untagged 6-character form of earlier versions. Such a file never
// holds a complete object: it is renamed when complete.
bool is_temp_file_name(std::string_view key);

// Where its writer's lock cannot tell (a filesystem without working locks,
// or an untagged name), how long a temporary file must have gone
// unmodified before start-up repair takes its writer for gone when the
// name cannot prove it either: a writer on another host or in another pid
// namespace. Far beyond any write: a writer appends continuously and
// renames right after its last sync.
inline constexpr std::int64_t kAbandonedTempFileSeconds = 24 * 60 * 60;

// The rule for a temporary file whose writer's lock cannot tell: whether
// the file named by key (a name is_temp_file_name accepts) was provably
// left by a writer that is gone: its tag names this
// host and pid namespace and a process that no longer exists, or
// modified_seconds_ago (none when unknown) exceeds
// kAbandonedTempFileSeconds. A live writer's file is never abandoned.
bool is_abandoned_temp_file(std::string_view key, std::optional<std::int64_t> modified_seconds_ago);

class TempFile {
 public:
  // Creates a file with a fresh temporary name in dir, exclusively, open
  // for reading and writing, mode 0666 before the umask (as open() makes
  // files). A relative dir is taken against the current directory. Names
  // already taken are redrawn.
  static Result<TempFile> create(const std::string& dir);

  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  // Removes the file unless it was persisted, then closes it.
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Renames the file onto target, replacing what is there. On failure the
  // file is removed and the error is a Storage backend error.
  Result<void> persist(const std::string& target);

  void close() { fd_.reset(); }

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;  // empty once persisted or removed
};

}  // namespace tarnwick
