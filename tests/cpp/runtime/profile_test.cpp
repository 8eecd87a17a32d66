/*
 * Tests the profiling helpers. These are the flag parse, the phase names, and the per-phase
 * nanosecond and call totals that take_phase_totals hands back and then resets. Also tested are
 * timed(), which wraps a step, and the exact text of the header, the save report and the wait
 * line.
 */
#include "runtime/profile.h"
#include "runtime/reused_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tarnwick {
namespace {

// Only the exact strings "1" and "true" turn profiling on; case, padding and other words all leave
// it off.
TEST(Profile, OnlyOneAndLowerCaseTrueTurnItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},   {"yes", false},
                        {"TRUE", false},  {"1 ", false}, {"\xff", false}, {"1", true},
                        {"true", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(profile_flag_value(c.value), c.on) << (c.value ? c.value : "unset");
  }
}

TEST(Profile, PhasesAreNamedInReportOrder) {
  EXPECT_EQ(phase_name(Phase::DedupHash), "dedup hash");
  EXPECT_EQ(phase_name(Phase::PaysOffProbe), "pays_off probe");
  EXPECT_EQ(phase_name(Phase::PackWrite), "pack write");
  // PackWrite is the last phase, so kPhaseCount sizes the per-phase arrays.
  EXPECT_EQ(static_cast<std::size_t>(Phase::PackWrite), kPhaseCount - 1);
}

TEST(Profile, TakingTheTotalsEmptiesThem) {
  // The first take empties totals that earlier tests may have left.
  take_phase_totals();
  record_phase(Phase::Shuffle, 5);
  record_phase(Phase::Shuffle, 7);
  record_phase(Phase::PackWrite, 1);
  PhaseTotals totals = take_phase_totals();
  EXPECT_EQ(totals.nanos[static_cast<std::size_t>(Phase::Shuffle)], 12u);
  EXPECT_EQ(totals.calls[static_cast<std::size_t>(Phase::Shuffle)], 2u);
  EXPECT_EQ(totals.calls[static_cast<std::size_t>(Phase::PackWrite)], 1u);
  EXPECT_EQ(totals.total_nanos(), 13u);
  // The earlier take has already emptied the totals, so this one sums to zero.
  EXPECT_EQ(take_phase_totals().total_nanos(), 0u);
}

// timed hands back the step's result even when it is move-only, and runs the step once whether or
// not profiling is on. Calls are counted only when profiling_enabled() is true.
TEST(Profile, TimedReturnsTheStepsResultAndCountsOnlyWhenEnabled) {
  take_phase_totals();
  std::unique_ptr<int> value = timed(Phase::RawHash, [] { return std::make_unique<int>(4); });
  int runs = 0;
  timed(Phase::RawHash, [&] { ++runs; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 4);
  EXPECT_EQ(runs, 1);
  const std::uint64_t calls = take_phase_totals().calls[static_cast<std::size_t>(Phase::RawHash)];
  EXPECT_EQ(calls, profiling_enabled() ? 2u : 0u);
}

// Every listed phase gets its nanoseconds and the same call count; the phases not listed stay at
// zero.
PhaseTotals totals_of(std::initializer_list<std::pair<Phase, std::uint64_t>> nanos_and_calls,
                      std::uint64_t calls = 1) {
  PhaseTotals totals;
  for (const auto& [phase, nanos] : nanos_and_calls) {
    totals.nanos[static_cast<std::size_t>(phase)] = nanos;
    totals.calls[static_cast<std::size_t>(phase)] = calls;
  }
  return totals;
}

TEST(Profile, HeaderNamesThePoolAndTheBoundOnIdleBuffers) {
  const std::string pool =
      "\n[tarnwick profile] phase totals are CPU time across the tbb pool, so they sum to "
      "more than the wall time\n";
  // 4 << 30 bytes is shown as 4096 MiB.
  EXPECT_EQ(format_profile_header(std::size_t{4} << 30),
            pool + "[tarnwick profile] freed buffers of 2 MiB and more are kept for reuse up to "
                   "4096 MiB in all (TARNWICK_IDLE_BUFFER_MIB), never more than the process had in "
                   "use at its busiest, and given back after 30 s unused\n");
  EXPECT_EQ(format_profile_header(kNoIdleCap),
            pool + "[tarnwick profile] freed buffers of 2 MiB and more are kept for reuse up to what "
                   "the process had in use at its busiest, and given back after 30 s unused "
                   "(TARNWICK_IDLE_BUFFER_MIB caps them)\n");
  EXPECT_EQ(format_profile_header(0),
            pool + "[tarnwick profile] freed buffers of 2 MiB and more are not kept for reuse "
                   "(TARNWICK_IDLE_BUFFER_MIB=0)\n");
}

TEST(Profile, ReportLinesUpPhasesAndSkipsIdleOnes) {
  using namespace std::chrono_literals;
  const PhaseTotals totals = totals_of(
      {{Phase::RawHash, 1'500'000}, {Phase::CompressFull, 12'345'678'901}, {Phase::PackWrite, 0}},
      64);
  // 1,234,567,890 ns rounds to 1235 ms. 1 << 30 bytes is 1.00 GiB, and 1,073,741,824 bytes over
  // about 1.2346 s is 0.87 GB/s. Raw hash's 1.5 ms rounds to 2 ms, or 0.0% of the 12347 ms total.
  // Compress full is 12346 ms, about 99.99%, shown as 100.0%. Pack write stays listed at 0 ms
  // because its calls are nonzero.
  EXPECT_EQ(format_save_report("step 7", 1'234'567'890ns, 1ull << 30, totals),
            "\n[tarnwick profile] step 7: 1235 ms wall, 1.00 GiB raw (0.87 GB/s)\n"
            "  raw hash                  2 ms    0.0%     64 calls\n"
            "  compress full         12346 ms  100.0%     64 calls\n"
            "  pack write                0 ms    0.0%     64 calls\n"
            "  total CPU             12347 ms\n");
}

TEST(Profile, IdleReportStillPrintsTheTotal) {
  // A zero wall time gives inf GB/s, and with no calls no phase line is printed.
  EXPECT_EQ(format_save_report("step 0", std::chrono::nanoseconds(0), 0, PhaseTotals{}),
            "\n[tarnwick profile] step 0: 0 ms wall, 0.00 GiB raw (inf GB/s)\n"
            "  total CPU                 0 ms\n");
}

TEST(Profile, WaitLineFromOneMillisecondRounded) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds waited;
    std::string line;
  };
  const std::string tail = " ms for the previous one to drain (caller blocked, before any work started)\n";
  // Waits under 1 ms print nothing; from 1 ms the time is rounded to whole ms, so 12.6 ms shows as
  // 13.
  const Case cases[] = {
      {0ns, ""},
      {400us, ""},
      {999'999ns, ""},
      {1ms, "[tarnwick profile] save waited 1" + tail},
      {12'600us, "[tarnwick profile] save waited 13" + tail},
      {2500ms, "[tarnwick profile] save waited 2500" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(format_wait_line(c.waited), c.line) << c.waited.count();
}

}  // namespace
}  // namespace tarnwick
