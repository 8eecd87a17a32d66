#include "runtime/verbose.h"

#include <atomic>
#include <cstdlib>

#include "runtime/profile.h"

namespace tarnwick {
namespace {

std::atomic<int> state{-1};  // -1: not read yet, else 0 or 1

}  // namespace

bool verbose_logging() {
  int now = state.load();
  if (now < 0) {
    // Racing first readers read the same environment.
    now = profile_flag_value(std::getenv("TARNWICK_VERBOSE")) ? 1 : 0;
    int unread = -1;
    if (!state.compare_exchange_strong(unread, now)) now = unread;
  }
  return now == 1;
}

void set_verbose_logging(bool on) { state.store(on ? 1 : 0); }

}  // namespace tarnwick
