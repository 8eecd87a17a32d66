#pragma once
// Large buffers reused within the process, and ReusedBytes, the byte vector
// that takes its memory from them.
//
// The process-wide policy, in one paragraph. On this kind of virtual
// machine memory handed back to the system is reclaimed by the host within
// seconds, and touching it again runs at about 1 GB/s, far slower than
// writing memory the process already uses. A save asks for about the same
// sizes every time (shadow copies of the tensors, payloads, deltas, reads),
// so buffers of 2 MiB and more are kept idle when freed and handed out
// again for a request their size fits (up to a quarter larger than asked).
// What is kept is bounded by what the process has needed: the bytes in use
// plus the bytes idle never exceed the most the process had in use at once
// since its idle buffers were last given back, so reuse never makes the
// process larger than its busiest moment (its last save, typically) made it;
// a new buffer that would pass that bound frees idle ones first.
// TARNWICK_IDLE_BUFFER_MIB caps the idle bytes further (0 turns reuse off).
// Idle buffers are given back to the system once none has been taken or
// freed for kIdleLinger (a process that is not saving), and when the last
// manager of the process closes.
//
// Buffers of 2 MiB and more are aligned to 2 MiB and advised to use huge
// pages, reused or not. Everything here is safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// How long idle buffers of the process stay when nothing is taken or freed.
inline constexpr std::chrono::seconds kIdleLinger{30};

// No cap beyond the bound of what the process has needed.
inline constexpr std::size_t kNoIdleCap = std::numeric_limits<std::size_t>::max();

// Idle buffers by size class (multiples of kHugePageBytes), bounded as the
// policy above says, with at most cap bytes idle.
class IdleBuffers {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleBuffers(std::size_t cap) : cap_(cap) {}
  ~IdleBuffers() { release(); }
  IdleBuffers(const IdleBuffers&) = delete;
  IdleBuffers& operator=(const IdleBuffers&) = delete;

  // At least bytes of uninitialised memory: the smallest idle buffer of a
  // class that fits, up to a quarter larger than bytes rounded to its class,
  // else a new one. Throws std::bad_alloc like operator new.
  void* take(std::size_t bytes);

  // Takes back a buffer from take with the same bytes argument: kept idle
  // while the bounds allow, freed otherwise.
  void give_back(void* buffer, std::size_t bytes) noexcept;

  // Frees every idle buffer and starts the bound afresh from the bytes in
  // use now; returns the bytes freed.
  std::size_t release() noexcept;

  // release, when no buffer has been taken or given back since cutoff;
  // else nothing (0).
  std::size_t release_if_unused_since(Clock::time_point cutoff) noexcept;

  // Bytes held by idle buffers right now.
  std::size_t idle_bytes() const noexcept;
  // Bytes of buffers taken and not given back.
  std::size_t in_use_bytes() const noexcept;
  // The most bytes in use at once since the last release: the bound on
  // in-use plus idle bytes.
  std::size_t peak_bytes() const noexcept;

  std::size_t cap() const noexcept { return cap_; }

 private:
  // Idle buffers to free so that bytes more in use stay within the bound;
  // removed from the idle lists. Called with mutex_ held.
  std::vector<std::pair<void*, std::size_t>> evict_for(std::size_t bytes);

  mutable std::mutex mutex_;
  std::map<std::size_t, std::vector<void*>> by_class_;       // guarded by mutex_
  std::unordered_map<void*, std::size_t> taken_;             // class of each buffer in use; guarded by mutex_
  std::size_t idle_ = 0;                                     // guarded by mutex_
  std::size_t in_use_ = 0;                                   // guarded by mutex_
  std::size_t peak_ = 0;                                     // guarded by mutex_
  Clock::time_point last_used_ = Clock::now();               // guarded by mutex_
  const std::size_t cap_;
};

// The cap on idle bytes: mib MiB when given (0 included), else none.
std::size_t idle_buffer_cap(std::optional<std::uint64_t> mib);

// The process's idle buffers, built on first use with the cap from
// TARNWICK_IDLE_BUFFER_MIB as it is then. Never destroyed: buffers may be
// given back from static destructors anywhere. The first buffer kept idle
// starts the thread "tarnwick-idle" (at the background threads' nice
// value), which gives the idle buffers back after kIdleLinger without use;
// it sleeps otherwise and lives as long as the process.
IdleBuffers& process_idle_buffers();

// take and give_back on the process's idle buffers.
void* take_reused_buffer(std::size_t bytes);
void give_back_reused_buffer(void* buffer, std::size_t bytes) noexcept;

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
