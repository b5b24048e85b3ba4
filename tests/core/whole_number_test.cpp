/*
 * Checks which texts parseWholeNumber accepts and refuses, and how envInt falls back on top of it.
 */
#include "core/whole_number.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/env.hpp"

namespace relay {
namespace {

// An optional sign, decimal or 0x hex, any number of leading zeros, and ASCII or Unicode white
// space around are accepted; hex reads up to 64 bits as a two's-complement pattern, so all ones is
// -1, while a minus limits it to INT64_MIN's magnitude. Fractions, exponents, suffixes, inner
// spaces and a sign after 0x give nullopt.
TEST(WholeNumberText, Table) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-3", -3},
      {"  8080  ", 8080},
      {"\t\n\v\f\r8080\r\n", 8080},
      {"\xC2\xA0"
       "12"
       "\xE3\x80\x80",
       12},  // no-break space, ideographic space
      {"\xEF\xBB\xBF"
       "7"
       "\xE2\x80\xAF",
       7},  // byte order mark, narrow no-break space
      {"\xE1\x9A\x80\xE2\x80\x8A"
       "5\xC2\x85",
       5},  // ogham, hair space, next line
      {"\xE2\x80\xA8"
       "1"
       "\xE2\x80\xA9\xE2\x81\x9F",
       1},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-0x10", -16},
      {"0x10", 16},
      {"007", 7},
      {"0000000000000000000000009223372036854775807", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"0x8000000000000000", INT64_MIN},
      {"0xFFFFFFFFFFFFFFFF", -1},
      {"0x10000000000000000", std::nullopt},
      {"-0x8000000000000000", INT64_MIN},
      {"-0x8000000000000001", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"80a", std::nullopt},
      {"9990.5", std::nullopt},
      {"12ms", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
      {"0x-1", std::nullopt},
      {"\xC2\xA1"
       "1",
       std::nullopt},  // inverted exclamation mark is not white space
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWholeNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

// Unset, empty, blank or unreadable values give the fallback; zero and negatives are real values,
// and hex with spaces reads as parseWholeNumber reads it.
TEST(EnvInt, FallsBackSilentlyWhenUnsetEmptyOrUnreadable) {
  const char* name = "RELAY_TEST_ENV_INT";
  unsetenv(name);
  EXPECT_EQ(envInt(name, 10), 10);
  const struct {
    const char* value;
    std::int64_t expected;
  } cases[] = {{"", 10}, {"2.5", 10}, {"   ", 10}, {"0", 0}, {"-5", -5}, {" 0x1F90 ", 8080}};
  for (const auto& c : cases) {
    setenv(name, c.value, 1);
    EXPECT_EQ(envInt(name, 10), c.expected) << '"' << c.value << '"';
  }
  // Unset again so the variable does not outlive the test.
  unsetenv(name);
}

}  // namespace
}  // namespace relay
