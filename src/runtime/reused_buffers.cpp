#include "runtime/reused_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>

#include "runtime/env.h"

namespace tarnwick {
namespace {

std::size_t size_class(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

std::size_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::size_t{4} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

void* allocate_fresh(std::size_t bytes) {
  void* buffer = ::operator new(bytes, std::align_val_t{kHugePageBytes});
  // Advice only; nothing has touched the pages yet, so it still applies.
  ::madvise(buffer, bytes, MADV_HUGEPAGE);
  return buffer;
}

void free_now(void* buffer) { ::operator delete(buffer, std::align_val_t{kHugePageBytes}); }

}  // namespace

void* IdleBuffers::take(std::size_t bytes) {
  const std::size_t rounded = size_class(bytes);
  {
    std::lock_guard lock(mutex_);
    auto found = by_class_.find(rounded);
    if (found != by_class_.end() && !found->second.empty()) {
      void* buffer = found->second.back();
      found->second.pop_back();
      bytes_ -= rounded;
      return buffer;
    }
  }
  return allocate_fresh(rounded);
}

void IdleBuffers::give_back(void* buffer, std::size_t bytes) noexcept {
  const std::size_t rounded = size_class(bytes);
  try {
    std::lock_guard lock(mutex_);
    if (rounded <= limit_ - bytes_) {
      by_class_[rounded].push_back(buffer);
      bytes_ += rounded;
      return;
    }
  } catch (const std::bad_alloc&) {
    // No room to remember it: free it instead.
  }
  free_now(buffer);
}

void IdleBuffers::warm(std::span<const std::size_t> sizes) noexcept {
  std::vector<std::pair<void*, std::size_t>> taken;
  try {
    std::size_t room = limit_ - idle_bytes();
    taken.reserve(sizes.size());
    for (const std::size_t bytes : sizes) {
      const std::size_t rounded = size_class(bytes);
      if (bytes < kHugePageBytes || rounded > room) continue;
      room -= rounded;
      taken.emplace_back(take(bytes), bytes);
      // The first write to a page is what costs: once per page, here.
      auto* pages = static_cast<volatile std::uint8_t*>(taken.back().first);
      for (std::size_t at = 0; at < rounded; at += 4096) pages[at] = 0;
    }
  } catch (const std::bad_alloc&) {
    // Warming is a favour: what could not be had is simply not warmed.
  }
  for (const auto& [buffer, bytes] : taken) give_back(buffer, bytes);
}

std::size_t IdleBuffers::release() noexcept {
  std::unordered_map<std::size_t, std::vector<void*>> released;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    released.swap(by_class_);
    bytes = std::exchange(bytes_, 0);
  }
  for (auto& [rounded, buffers] : released) {
    for (void* buffer : buffers) free_now(buffer);
  }
  return bytes;
}

std::size_t IdleBuffers::idle_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t idle_buffer_limit(std::optional<std::uint64_t> mib, std::size_t physical_bytes) {
  if (!mib) return physical_bytes / 4;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (*mib > (kMax >> 20)) return kMax;
  return static_cast<std::size_t>(*mib) << 20;
}

IdleBuffers& process_idle_buffers() {
  static IdleBuffers* buffers = new IdleBuffers(
      idle_buffer_limit(count_env("TARNWICK_IDLE_BUFFER_MIB"), physical_memory_bytes()));
  return *buffers;
}

void* take_reused_buffer(std::size_t bytes) { return process_idle_buffers().take(bytes); }

void warm_reused_buffers(std::span<const std::size_t> sizes) noexcept { process_idle_buffers().warm(sizes); }

void give_back_reused_buffer(void* buffer, std::size_t bytes) noexcept {
  process_idle_buffers().give_back(buffer, bytes);
}

}  // namespace tarnwick
