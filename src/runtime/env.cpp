/*
 * Turns environment values into unsigned integers. parse_integer_env trims, checks and parses one
 * value, and writes a warning line when it rejects a present value. read_env fetches the variable
 * and prints that line to stderr. The public functions differ only in whether zero is accepted.
 */
#include "runtime/env.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "format/utf8.h"

namespace tarnwick {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value between double quotes with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// Unset values, non-UTF-8 values and values that are blank after trimming return none with no
// warning. For example, " 42 " gives 42, "+7" gives 7, and "0" gives 0 only when zero_allowed is
// set.
std::optional<std::uint64_t> parse_integer_env(std::string_view name, const char* value,
                                               std::string* warning, bool zero_allowed) {
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  if (find_invalid_utf8(raw) != std::string_view::npos) return std::nullopt;
  std::string_view text = raw;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // This rejects an empty remainder (a lone "+") and any sign left after the one leading '+' is
  // stripped, such as "++5". A value above the uint64 range makes ec nonzero and is rejected too.
  const bool is_digits = !digits.empty() && digits.front() != '-' && digits.front() != '+';
  if (is_digits && ec == std::errc() && end == digits.data() + digits.size() &&
      (parsed != 0 || zero_allowed)) {
    return parsed;
  }
  // The warning quotes the raw, untrimmed value, so stray spaces or tabs show up in it.
  if (warning != nullptr) {
    *warning = "[Tarnwick] Ignoring " + std::string(name) + "=" + quoted(raw) + ": expected " +
               (zero_allowed ? "0 or a positive integer" : "a positive integer");
  }
  return std::nullopt;
}

// name is both the variable that is looked up and the label used in the warning.
std::optional<std::uint64_t> read_env(const char* name, bool zero_allowed) {
  std::string warning;
  const auto value = parse_integer_env(name, std::getenv(name), &warning, zero_allowed);
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_positive_env(std::string_view name, const char* value,
                                                std::string* warning) {
  return parse_integer_env(name, value, warning, false);
}

std::optional<std::uint64_t> parse_count_env(std::string_view name, const char* value,
                                             std::string* warning) {
  return parse_integer_env(name, value, warning, true);
}

std::optional<std::uint64_t> positive_env(const char* name) { return read_env(name, false); }

std::optional<std::uint64_t> count_env(const char* name) { return read_env(name, true); }

}  // namespace tarnwick
