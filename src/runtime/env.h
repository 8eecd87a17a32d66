#pragma once
// The library's numeric environment variables. Each is read once by its
// user; a value that cannot be used is ignored with one warning line on
// stderr, and the default applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Reads a positive integer from an environment value. Unset, non-UTF-8 or
// blank values give none silently; anything else that is not a positive
// integer gives none and sets *warning to the line to print (no newline).
std::optional<std::uint64_t> parse_positive_env(std::string_view name, const char* value,
                                                std::string* warning);

// The same with 0 accepted, for variables where 0 turns something off.
std::optional<std::uint64_t> parse_count_env(std::string_view name, const char* value,
                                             std::string* warning);

// Read the variable from the environment, printing the warning to stderr.
std::optional<std::uint64_t> positive_env(const char* name);
std::optional<std::uint64_t> count_env(const char* name);

}  // namespace tarnwick
