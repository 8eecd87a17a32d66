#pragma once
// Advisory locks on files, held through an open file description (fcntl
// F_OFD_SETLK): the lock belongs to one open of the file, so two opens in
// one process exclude each other as two processes do, and the kernel lets
// go of it when its holder dies, whatever host or pid namespace the holder
// ran in (where the filesystem's locks reach across hosts).

#include <string>

#include "format/error.h"
#include "storage/filesystem.h"

namespace tarnwick {

class FileLock {
 public:
  enum class Outcome {
    Taken,        // this FileLock holds the lock until it is dropped
    Held,         // another open of the file holds it
    Unsupported,  // the filesystem has no working locks
    Missing,      // the file does not exist (and was not to be created)
  };

  // Opens path for writing, creating it (mode 0644) when create, and takes
  // its lock without waiting. A file that was replaced or removed between
  // the open and the lock is opened again, so a lock taken is on the file
  // path names. Other failures to open are Io errors.
  static Result<FileLock> take(const std::string& path, bool create);

  Outcome outcome() const { return outcome_; }
  bool taken() const { return outcome_ == Outcome::Taken; }
  int fd() const { return fd_.get(); }

  // Replaces the file's content with text (the holder's name, for others
  // to read); best-effort.
  void describe_holder(const std::string& text) const;

 private:
  FileLock(Outcome outcome, UniqueFd fd) : outcome_(outcome), fd_(std::move(fd)) {}

  Outcome outcome_;
  UniqueFd fd_;  // open while taken
};

// The text of a small file (a lock's holder); empty when it cannot be read.
std::string read_small_file(const std::string& path);

}  // namespace tarnwick
