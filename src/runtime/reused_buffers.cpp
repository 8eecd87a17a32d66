#include "runtime/reused_buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "runtime/env.h"
#include "runtime/threads.h"

namespace tarnwick {
namespace {

std::size_t size_class(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer buffers come from its allocator, which checks
// every access to them.
void* allocate_fresh(std::size_t bytes) { return ::operator new(bytes, std::align_val_t{kHugePageBytes}); }
void free_now(void* buffer, std::size_t) { ::operator delete(buffer, std::align_val_t{kHugePageBytes}); }
#else
// Mapped directly rather than through malloc, which keeps freed blocks
// below its (growing) mmap threshold for itself: a buffer freed here goes
// back to the system at once.
void* allocate_fresh(std::size_t bytes) {
  const std::size_t span = bytes + kHugePageBytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // Keep the 2 MiB-aligned part; unmap what lies before and after it.
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  void* buffer = reinterpret_cast<void*>(aligned);
  // Advice only; nothing has touched the pages yet, so it still applies.
  ::madvise(buffer, bytes, MADV_HUGEPAGE);
  return buffer;
}

void free_now(void* buffer, std::size_t bytes) { ::munmap(buffer, bytes); }
#endif

void free_all(const std::vector<std::pair<void*, std::size_t>>& buffers) {
  for (const auto& [buffer, bytes] : buffers) free_now(buffer, bytes);
}

}  // namespace

std::vector<std::pair<void*, std::size_t>> IdleBuffers::evict_for(std::size_t bytes) {
  std::vector<std::pair<void*, std::size_t>> evicted;
  const std::size_t in_use = in_use_ + bytes;
  const std::size_t bound = std::max(peak_, in_use);
  // The largest first: the fewest buffers freed for the room.
  while (idle_ > 0 && in_use + idle_ > bound) {
    auto largest = std::prev(by_class_.end());
    evicted.emplace_back(largest->second.back(), largest->first);
    idle_ -= largest->first;
    largest->second.pop_back();
    if (largest->second.empty()) by_class_.erase(largest);
  }
  return evicted;
}

void* IdleBuffers::take(std::size_t bytes) {
  const std::size_t rounded = size_class(bytes);
  {
    std::lock_guard lock(mutex_);
    last_used_ = Clock::now();
    auto found = by_class_.lower_bound(rounded);
    if (found != by_class_.end() && found->first <= rounded + rounded / 4) {
      const std::size_t size = found->first;
      void* buffer = found->second.back();
      taken_.emplace(buffer, size);  // may throw: nothing changed yet
      found->second.pop_back();
      if (found->second.empty()) by_class_.erase(found);
      idle_ -= size;
      in_use_ += size;
      peak_ = std::max(peak_, in_use_);
      return buffer;
    }
  }
  void* buffer = allocate_fresh(rounded);
  std::vector<std::pair<void*, std::size_t>> evicted;
  try {
    std::lock_guard lock(mutex_);
    taken_.emplace(buffer, rounded);
    evicted = evict_for(rounded);
    in_use_ += rounded;
    peak_ = std::max(peak_, in_use_);
  } catch (const std::bad_alloc&) {
    free_now(buffer, rounded);
    throw;
  }
  free_all(evicted);
  return buffer;
}

void IdleBuffers::give_back(void* buffer, std::size_t bytes) noexcept {
  std::size_t size = size_class(bytes);
  try {
    std::lock_guard lock(mutex_);
    last_used_ = Clock::now();
    if (auto found = taken_.find(buffer); found != taken_.end()) {
      size = found->second;
      taken_.erase(found);
    }
    in_use_ -= std::min(in_use_, size);
    if (size <= cap_ - std::min(cap_, idle_)) {
      by_class_[size].push_back(buffer);
      idle_ += size;
      return;
    }
  } catch (const std::bad_alloc&) {
    // No room to remember it: free it instead.
  }
  free_now(buffer, size);
}

std::size_t IdleBuffers::release() noexcept {
  std::map<std::size_t, std::vector<void*>> released;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    released.swap(by_class_);
    bytes = std::exchange(idle_, 0);
    peak_ = in_use_;
  }
  for (auto& [size, buffers] : released) {
    for (void* buffer : buffers) free_now(buffer, size);
  }
  return bytes;
}

std::size_t IdleBuffers::release_if_unused_since(Clock::time_point cutoff) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (last_used_ >= cutoff) return 0;
  }
  return release();
}

std::size_t IdleBuffers::idle_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t IdleBuffers::in_use_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t IdleBuffers::peak_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t idle_buffer_cap(std::optional<std::uint64_t> mib) {
  if (!mib) return kNoIdleCap;
  if (*mib > (kNoIdleCap >> 20)) return kNoIdleCap;
  return static_cast<std::size_t>(*mib) << 20;
}

IdleBuffers& process_idle_buffers() {
  static IdleBuffers* buffers = new IdleBuffers(idle_buffer_cap(count_env("TARNWICK_IDLE_BUFFER_MIB")));
  return *buffers;
}

namespace {

// The thread that gives idle buffers back once the process stops using
// them. Started at most once; without it buffers are given back only when
// the last manager closes.
void start_idle_reaper() noexcept {
  static std::once_flag started;
  try {
    std::call_once(started, [] {
      std::thread([] {
        set_current_thread_name("tarnwick-idle");
        lower_current_thread_priority();
        IdleBuffers& idle = process_idle_buffers();
        for (;;) {
          std::this_thread::sleep_for(kIdleLinger / 3);
          idle.release_if_unused_since(IdleBuffers::Clock::now() - kIdleLinger);
        }
      }).detach();
    });
  } catch (const std::system_error&) {
  }
}

}  // namespace

void* take_reused_buffer(std::size_t bytes) { return process_idle_buffers().take(bytes); }

void give_back_reused_buffer(void* buffer, std::size_t bytes) noexcept {
  IdleBuffers& idle = process_idle_buffers();
  if (idle.cap() != 0) start_idle_reaper();
  idle.give_back(buffer, bytes);
}

}  // namespace tarnwick
