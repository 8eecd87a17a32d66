#pragma once
// Temporary file names as writers that are gone, or still alive, leave them.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/filesystem.h"
#include "storage/store_locks.h"
#include "storage/temp_file.h"

namespace tarnwick {

// A process id that no process has: a child that has exited and been reaped.
inline pid_t dead_pid() {
  static const pid_t dead = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  return dead;
}

// temp_file_name() of this host with the random part and the pid replaced.
inline std::string temp_name_of(pid_t pid, const std::string& random = "Ab12Cd") {
  const std::string name = temp_file_name();  // ".tmp" + 6 + "." + pid + "." + host + "." + namespace
  return ".tmp" + random + "." + std::to_string(pid) + name.substr(name.find('.', 11));
}

// The name a writer that died on this host left.
inline std::string abandoned_temp_name(const std::string& random = "Ab12Cd") {
  return temp_name_of(dead_pid(), random);
}

// Forks a child that runs hold(), then waits to be killed; returns the
// child's pid once hold() has returned true. The child ends if it fails.
inline pid_t fork_holder(const std::function<bool()>& hold) {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!hold()) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) std::abort();
  ::close(ready[0]);
  return pid;
}

// kill -9, and reaped.
inline void kill_holder(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = 0;
}

// A writer whose name proves nothing here (another host, another pid
// namespace): a child process that holds the liveness lock of tag on the
// store at root, as a writer there would, until it is killed.
class ForeignWriter {
 public:
  ForeignWriter(const std::string& root, std::string tag = "1.some-other-host.4026531836")
      : tag_(std::move(tag)) {
    const std::string dir = join_path(root, kLocksDir);
    ::mkdir(dir.c_str(), 0777);
    const std::string path = join_path(dir, tag_);
    pid_ = fork_holder([&] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    });
  }
  ~ForeignWriter() { kill(); }
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;

  void kill() { kill_holder(pid_); }

  const std::string& tag() const { return tag_; }
  std::string temp_name(const std::string& random = "Ab12Cd") const { return ".tmp" + random + "." + tag_; }

 private:
  std::string tag_;
  pid_t pid_ = 0;
};

}  // namespace tarnwick
