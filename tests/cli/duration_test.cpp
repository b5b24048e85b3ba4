/*
 * Checks parseDuration, which reads a flag value such as "30s" into milliseconds, and
 * durationFlagText, which writes milliseconds back as flag text.
 */
#include "cli/duration.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using std::chrono::milliseconds;

// A positive integer is accepted with ms, s, m or h, and bare digits count as seconds, so "45"
// gives 45000 ms. Zero, signs, fractions, spaces, unknown or uppercase units, and values that are
// too large, such as 9000h or a 20-digit count, are refused.
TEST(ParseDuration, UnitsAndRefusals) {
  const struct {
    const char* text;
    std::optional<long long> ms;
  } cases[] = {
      {"30s", 30'000}, {"5m", 300'000}, {"1h", 3'600'000}, {"500ms", 500},
      {"45", 45'000},  {"0s", {}},      {"-1s", {}},       {"", {}},
      {"s", {}},       {"1.5s", {}},    {"10 s", {}},      {" 10s", {}},
      {"10d", {}},     {"10S", {}},     {"9000h", {}},     {"99999999999999999999s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parseDuration(c.text);
    ASSERT_EQ(d.has_value(), c.ms.has_value());
    if (d) {
      EXPECT_EQ(d->count(), *c.ms);
    }
  }
}

// Uses the largest unit that divides exactly: 90000 ms is not whole minutes, so it stays 90s, and
// 1500 ms stays in ms.
TEST(DurationFlagText, ShortestExactUnit) {
  EXPECT_EQ(durationFlagText(milliseconds(1500)), "1500ms");
  EXPECT_EQ(durationFlagText(milliseconds(30'000)), "30s");
  EXPECT_EQ(durationFlagText(milliseconds(90'000)), "90s");
  EXPECT_EQ(durationFlagText(milliseconds(300'000)), "5m");
  EXPECT_EQ(durationFlagText(milliseconds(7'200'000)), "2h");
}

}  // namespace
}  // namespace relay
