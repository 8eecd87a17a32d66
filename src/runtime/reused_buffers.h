#pragma once
// Large buffers reused within the process, and ReusedBytes, the byte vector
// that takes its memory from them.
//
// On this kind of virtual machine memory handed back to the system is
// reclaimed by the host within seconds, and touching it again runs at about
// 1 GB/s, far slower than writing memory the process already uses. A save
// allocates the same sizes every time (shadow copies of the tensors,
// compressed payloads, deltas), so buffers of 2 MiB and more are kept idle
// when freed and handed out again for the next request of their size class;
// that made full saves 2.6x faster. The idle bytes are bounded by
// TARNWICK_IDLE_BUFFER_MIB, or a quarter of physical memory when it is not
// set; 0 turns reuse off. A buffer freed while the bound is reached goes
// back to the system at once.
//
// Buffers of 2 MiB and more are aligned to 2 MiB and advised to use huge
// pages, reused or not. Everything here is safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Idle buffers by size class (multiples of kHugePageBytes), at most limit
// bytes of them.
class IdleBuffers {
 public:
  explicit IdleBuffers(std::size_t limit) : limit_(limit) {}
  ~IdleBuffers() { release(); }
  IdleBuffers(const IdleBuffers&) = delete;
  IdleBuffers& operator=(const IdleBuffers&) = delete;

  // At least bytes (rounded up to its size class) of uninitialised memory:
  // an idle buffer of the class if there is one, else a new one. Throws
  // std::bad_alloc like operator new.
  void* take(std::size_t bytes);

  // Takes back a buffer from take with the same bytes argument: kept idle
  // while the limit allows, freed otherwise.
  void give_back(void* buffer, std::size_t bytes) noexcept;

  // Readies an idle buffer for each of these request sizes, its pages
  // written once so that they are the process's: for a caller with time on
  // its hands that knows the next requests. Sizes under kHugePageBytes are
  // skipped, and so are those beyond the room the limit leaves.
  void warm(std::span<const std::size_t> sizes) noexcept;

  // Frees every idle buffer; the bytes they held.
  std::size_t release() noexcept;

  // Bytes held by idle buffers right now.
  std::size_t idle_bytes() const noexcept;

  std::size_t limit() const noexcept { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, std::vector<void*>> by_class_;  // guarded by mutex_
  std::size_t bytes_ = 0;                                         // guarded by mutex_
  const std::size_t limit_;
};

// The bound on idle bytes: mib MiB when given (0 included), else a quarter
// of physical_bytes.
std::size_t idle_buffer_limit(std::optional<std::uint64_t> mib, std::size_t physical_bytes);

// The process's idle buffers, built on first use with the bound from
// TARNWICK_IDLE_BUFFER_MIB as it is then. Never destroyed: buffers may be
// given back from static destructors anywhere.
IdleBuffers& process_idle_buffers();

// take, give_back and warm on the process's idle buffers.
void* take_reused_buffer(std::size_t bytes);
void give_back_reused_buffer(void* buffer, std::size_t bytes) noexcept;
void warm_reused_buffers(std::span<const std::size_t> sizes) noexcept;

// Allocates n >= kHugePageBytes bytes' worth from the process's idle
// buffers and smaller ones from the heap. Elements it constructs without
// arguments are left uninitialised, so resize(n) does not write the new
// memory (resize(n, 0) zeroes it).
template <class T>
struct ReusingAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = ReusingAllocator<U>;
  };
  using std::allocator<T>::allocator;

  T* allocate(std::size_t n) {
    if (n < kHugePageBytes / sizeof(T)) return std::allocator<T>::allocate(n);
    return static_cast<T*>(take_reused_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n < kHugePageBytes / sizeof(T)) return std::allocator<T>::deallocate(p, n);
    give_back_reused_buffer(p, n * sizeof(T));
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// A buffer of tensor size: shadow copies, payloads, deltas, reads and load
// outputs. New bytes are not initialised; they are written whole before
// they are read.
using ReusedBytes = std::vector<std::uint8_t, ReusingAllocator<std::uint8_t>>;

}  // namespace tarnwick
