/*
 * Names the calling thread and raises its nice value for background work. The background nice
 * value comes from TARNWICK_BACKGROUND_NICE, is read once, and is clamped to at most 19.
 */
#include "runtime/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "runtime/env.h"

namespace tarnwick {

void set_current_thread_name(std::string_view name) {
  const std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

int background_nice(std::optional<std::uint64_t> configured) {
  if (!configured) return kBackgroundNice;
  // For example, 25 becomes 19. A value of 0 makes lower_current_thread_priority return without
  // changing anything.
  return static_cast<int>(std::min<std::uint64_t>(*configured, 19));
}

void lower_current_thread_priority(StepBack how) {
  static const int background = background_nice(count_env("TARNWICK_BACKGROUND_NICE"));
  if (background == 0) return;
  const int nice_value = how == StepBack::Uploads ? 19 : background;
  // On Linux the "process" of PRIO_PROCESS is the thread whose id is given.
  const id_t thread = static_cast<id_t>(gettid());
  const int current = getpriority(PRIO_PROCESS, thread);
  // The nice value is only ever raised: a thread already at 15 that is asked for 10 stays at 15.
  if (current < nice_value) (void)setpriority(PRIO_PROCESS, thread, nice_value);
}

}  // namespace tarnwick
