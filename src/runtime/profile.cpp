/*
 * Keeps process-wide time and call counters for each save phase and turns them into reports on
 * stderr. timed() in the header feeds record_phase, which adds to both counters of one phase.
 * print_save_report drains the counters with take_phase_totals, puts the one-time header in front
 * of the first report, and sends each report in a single fwrite. Every print function first checks
 * profiling_enabled, which reads TARNWICK_PROFILE only once.
 */
#include "runtime/profile.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/pool.h"
#include "runtime/reused_buffers.h"

namespace tarnwick {
namespace {

// The names are indexed by the Phase value cast to an integer, so their order must follow the
// enum's order.
constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "dedup hash",      "raw hash",   "sample prefix", "pays_off probe", "base decompress",
    "xor delta",       "shuffle",    "compress delta", "compress full", "pack write",
};

// The two arrays are updated separately, so a take that races with record_phase can count a call's
// nanos in one report and its call in the next.
std::array<std::atomic<std::uint64_t>, kPhaseCount> g_nanos{};
std::array<std::atomic<std::uint64_t>, kPhaseCount> g_calls{};
// Set by exchange, so only the first report to finish gets the header, even when saves finish
// concurrently.
std::atomic<bool> g_header_shown{false};

constexpr std::string_view kPrefix = "[tarnwick profile] ";

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf returns the length it wanted to write, so longer text is cut to the 255 bytes the line
// holds. A result of zero or below appends nothing.
void append_format(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

void write_stderr(const std::string& text) {
  // format_wait_line returns an empty string for short waits, so this check makes those writes do
  // nothing.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::string_view phase_name(Phase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

// The match is exact: "True", " 1" or "yes" leave profiling off.
bool profile_flag_value(const char* value) {
  return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

bool profiling_enabled() {
  // The language initialises a function-local static once, even across threads, so changing the
  // environment later has no effect.
  static const bool enabled = profile_flag_value(std::getenv("TARNWICK_PROFILE"));
  return enabled;
}

void record_phase(Phase phase, std::uint64_t nanos) {
  const auto index = static_cast<std::size_t>(phase);
  g_nanos[index].fetch_add(nanos);
  g_calls[index].fetch_add(1);
}

std::uint64_t PhaseTotals::total_nanos() const {
  std::uint64_t total = 0;
  for (const std::uint64_t n : nanos) total += n;
  return total;
}

PhaseTotals take_phase_totals() {
  PhaseTotals totals;
  for (std::size_t i = 0; i < kPhaseCount; ++i) {
    // exchange reads and zeroes each counter in one step, so anything added after the read goes
    // into the next report instead of being lost.
    totals.nanos[i] = g_nanos[i].exchange(0);
    totals.calls[i] = g_calls[i].exchange(0);
  }
  return totals;
}

std::string format_profile_header(std::size_t idle_buffer_cap) {
  std::string out = "\n";
  out += kPrefix;
  out += "phase totals are CPU time across the ";
  out += kPoolWord;
  out += " pool, so they sum to more than the wall time\n";
  out += kPrefix;
  const long long linger = kIdleLinger.count();
  // The three branches follow idle_buffer_cap: 0 turns reuse off, kNoIdleCap means the variable is
  // unset or too large, and anything else is a cap in bytes.
  if (idle_buffer_cap == 0) {
    out += "freed buffers of 2 MiB and more are not kept for reuse (TARNWICK_IDLE_BUFFER_MIB=0)\n";
  } else if (idle_buffer_cap == kNoIdleCap) {
    append_format(out, "freed buffers of 2 MiB and more are kept for reuse up to what the process had "
                       "in use at its busiest, and given back after %lld s unused "
                       "(TARNWICK_IDLE_BUFFER_MIB caps them)\n",
                  linger);
  } else {
    // Shifting right by 20 turns bytes back into MiB, for example 536870912 >> 20 prints 512.
    append_format(out, "freed buffers of 2 MiB and more are kept for reuse up to %zu MiB in all "
                       "(TARNWICK_IDLE_BUFFER_MIB), never more than the process had in use at its "
                       "busiest, and given back after %lld s unused\n",
                  idle_buffer_cap >> 20, linger);
  }
  return out;
}

std::string format_save_report(std::string_view label, std::chrono::nanoseconds wall,
                               std::uint64_t raw_bytes, const PhaseTotals& totals) {
  // A wall time of zero or less gives 0 seconds, which picks the inf branch below instead of
  // dividing by zero.
  const double seconds = wall.count() > 0 ? static_cast<double>(wall.count()) / 1e9 : 0.0;
  const double raw = static_cast<double>(raw_bytes);
  std::string out = "\n";
  out += kPrefix;
  out += label;
  // For example, a wall of 2e9 ns and 4294967296 raw bytes prints "2000 ms wall, 4.00 GiB raw
  // (2.15 GB/s)".
  append_format(out, ": %.0f ms wall, %.2f GiB raw (", seconds * 1e3, raw / 1073741824.0);
  if (seconds > 0) {
    append_format(out, "%.2f GB/s)\n", raw / seconds / 1e9);
  } else {
    out += "inf GB/s)\n";
  }
  const std::uint64_t total = totals.total_nanos();
  for (std::size_t i = 0; i < kPhaseCount; ++i) {
    // Phases without calls are left out. The shares come from the same taken values as the total,
    // so the lines printed add up to 100%.
    if (totals.calls[i] == 0) continue;
    const double share = total == 0 ? 0.0 : static_cast<double>(totals.nanos[i]) / total * 100.0;
    // A string_view need not end in a null, so the precision bounds the read to its size, and the
    // name is padded to 18 columns.
    append_format(out, "  %-18.*s%9.0f ms  %5.1f%%  %5llu calls\n",
                  static_cast<int>(kPhaseNames[i].size()), kPhaseNames[i].data(),
                  static_cast<double>(totals.nanos[i]) / 1e6, share,
                  static_cast<unsigned long long>(totals.calls[i]));
  }
  // The total is the sum of the phases over all pool threads, so it can exceed the wall time.
  append_format(out, "  %-18s%9.0f ms\n", "total CPU", static_cast<double>(total) / 1e6);
  return out;
}

std::string format_wait_line(std::chrono::nanoseconds waited) {
  if (waited < std::chrono::milliseconds(1)) return {};
  std::string out(kPrefix);
  append_format(out,
                "save waited %.0f ms for the previous one to drain (caller blocked, before any "
                "work started)\n",
                static_cast<double>(waited.count()) / 1e6);
  return out;
}

void print_save_report(std::string_view label, std::chrono::nanoseconds wall,
                       std::uint64_t raw_bytes) {
  if (!profiling_enabled()) return;
  std::string out;
  // Reading the cap builds the process's idle buffers if nothing has used them yet.
  if (!g_header_shown.exchange(true)) out = format_profile_header(process_idle_buffers().cap());
  // The total is the sum of the values taken, so the shares always add up
  // to 100% even while other saves keep adding to the counters.
  out += format_save_report(label, wall, raw_bytes, take_phase_totals());
  write_stderr(out);
}

void print_wait_line(std::chrono::nanoseconds waited) {
  if (!profiling_enabled()) return;
  write_stderr(format_wait_line(waited));
}

void print_profile_line(std::string_view text) {
  if (!profiling_enabled()) return;
  // This is the same prefix as kPrefix, joined into one string so the line goes out in a single
  // write.
  write_stderr("[tarnwick profile] " + std::string(text) + "\n");
}

}  // namespace tarnwick
