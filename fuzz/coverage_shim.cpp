// Edge coverage for libFuzzer from code built by g++.
//
// The library needs C++23 as g++ 12 offers it (std::expected), which the
// clang at hand cannot compile, so -fsanitize=fuzzer is out. g++ has
// -fsanitize-coverage=trace-pc (a call to __sanitizer_cov_trace_pc in every
// basic block) and trace-cmp (the comparison hooks, which libFuzzer's
// runtime implements itself). libFuzzer no longer reads trace-pc: its own
// __sanitizer_cov_trace_pc only prints that and exits, so the build links a
// copy of the runtime in which that symbol is weak, and this one wins. It
// hashes the caller's address into a table of 8-bit counters that is
// handed to libFuzzer as one module of inline counters, with a made-up PC
// per counter (libFuzzer wants a PC table as long as the counters; it only
// uses it to count and print covered "PCs").
//
// Two blocks that hash alike share a counter; with the few tens of
// thousands of blocks of the code under test and 2^16 counters that loses
// a little precision, never an input. This file must be built without
// coverage and without sanitizers.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_begin, const std::uintptr_t* pcs_end);
}

namespace {

constexpr unsigned kCounterBits = 16;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;

alignas(4096) std::uint8_t counters[kCounters];
// Pairs of (PC, flags), one per counter.
std::uintptr_t pcs[2 * kCounters];

__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kCounters; ++i) {
    pcs[2 * i] = 0x1000 + 4 * i;
    pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uint64_t slot = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits);
  // Saturating: a counter that wraps to 0 would hide a hot block.
  if (counters[slot] != 0xFF) ++counters[slot];
}

// g++ also traces float and double comparisons; libFuzzer has no hooks for
// them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}
