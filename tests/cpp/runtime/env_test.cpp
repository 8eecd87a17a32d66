/*
 * Runs parse_positive_env and parse_count_env over one table of raw values. Both trim spaces,
 * accept a leading plus sign, and give nullopt with no warning when the value is unset, empty or
 * blank. parse_count_env also accepts 0. For negative numbers, non-numbers and values too big for
 * 64 bits, both give nullopt plus a warning that names the variable and shows the value quoted
 * with its quotes, backslashes and tabs escaped.
 */
#include "runtime/env.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

TEST(Env, AcceptsIntegersAndWarnsOtherwise) {
  // Each case holds the expected result and warning for each parser.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> positive, count;
    std::string positive_warning, count_warning;
  };
  const std::string ignoring = "[Tarnwick] Ignoring TARNWICK_X=";
  const std::string positive = ": expected a positive integer";
  const std::string count = ": expected 0 or a positive integer";
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, "", ""},
      {"", std::nullopt, std::nullopt, "", ""},
      {"   ", std::nullopt, std::nullopt, "", ""},
      {"6", 6, 6, "", ""},
      {" 12 ", 12, 12, "", ""},
      {"+3", 3, 3, "", ""},
      {"0", std::nullopt, 0, ignoring + "\"0\"" + positive, ""},
      {" +0 ", std::nullopt, 0, ignoring + "\" +0 \"" + positive, ""},
      {"-2", std::nullopt, std::nullopt, ignoring + "\"-2\"" + positive, ignoring + "\"-2\"" + count},
      {"abc", std::nullopt, std::nullopt, ignoring + "\"abc\"" + positive, ignoring + "\"abc\"" + count},
      {"99999999999999999999", std::nullopt, std::nullopt,
       ignoring + "\"99999999999999999999\"" + positive, ignoring + "\"99999999999999999999\"" + count},
      {"\"a\\\tb\" ", std::nullopt, std::nullopt, ignoring + "\"\\\"a\\\\\\tb\\\" \"" + positive,
       ignoring + "\"\\\"a\\\\\\tb\\\" \"" + count},
      {"\xff\xfe", std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const char* shown = c.value ? c.value : "(unset)";
    std::string warning;
    EXPECT_EQ(parse_positive_env("TARNWICK_X", c.value, &warning), c.positive) << shown;
    EXPECT_EQ(warning, c.positive_warning);
    // Cleared so each parser's warning is checked on its own.
    warning.clear();
    EXPECT_EQ(parse_count_env("TARNWICK_X", c.value, &warning), c.count) << shown;
    EXPECT_EQ(warning, c.count_warning);
  }
}

}  // namespace
}  // namespace tarnwick
