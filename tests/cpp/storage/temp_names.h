#pragma once
// Temporary file names as writers that are gone, or still alive, leave them.

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace tarnwick
