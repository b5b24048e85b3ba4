/*
 * Checks the UTC, local and report forms of a wall time, the text of civil fields, and duration
 * text. Local forms follow the TZ variable: the LocalZone fixture sets a fixed zone and restores
 * the caller's, and each zone change here calls tzset so the C library reads it again. The
 * kept-second path must match a full civilLocal conversion.
 */
#include "core/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace relay {
namespace {

using std::chrono::microseconds;

WallTime at(std::int64_t micros) {
  return WallTime{microseconds{micros}};
}

// The fraction shows three digits for whole milliseconds, else six; years below 1000 are
// zero-padded to four digits, negative ones carry a minus, and those past 9999 a plus with six
// digits.
TEST(TimestampText, UtcFormTable) {
  const struct {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1741334703042017, "2025-03-07T08:05:03.042017Z"},
      {1741334703042000, "2025-03-07T08:05:03.042Z"},
      {1741334703000001, "2025-03-07T08:05:03.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-62135596800000000 + 1000, "0001-01-01T00:00:00.001Z"},  // year 1
      {-30610310400000000, "0999-12-31T00:00:00.000Z"},         // below 1000
      {-62198755200000000, "-0001-01-01T00:00:00.000Z"},        // a negative year
      {253402300800000000, "+010000-01-01T00:00:00.000Z"},      // above 9999
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utcTimestampText(at(c.micros)), c.text) << c.micros;
  }
}

// Fields run year, month, day, hour, minute, second, microseconds; 1000 microseconds print as
// three digits, 120057 as six.
TEST(TimestampText, FieldsKeepLeadingZerosAndSeparatorIsChosen) {
  CivilTime t{2026, 1, 5, 4, 3, 2, 1000};
  std::string local;
  appendTimestampText(local, t, 'T', false);
  EXPECT_EQ(local, "2026-01-05T04:03:02.001");
  std::string report;
  appendTimestampText(report, CivilTime{2025, 3, 7, 14, 5, 9, 120057}, ' ', false);
  EXPECT_EQ(report, "2025-03-07 14:05:09.120057");
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX TZ offsets have the reverse sign, so CET-1 is one hour ahead of UTC.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  // A TZ that was unset is restored as unset, not as an empty value.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LocalFormHasNoZoneAndUsesLocalClock) {
  const WallTime t = at(1741334703042017);
  EXPECT_EQ(localTimestampText(t), "2025-03-07T09:05:03.042017");
  EXPECT_EQ(reportTimestampText(t), "2025-03-07 09:05:03.042017");
  EXPECT_EQ(utcTimestampText(t), "2025-03-07T08:05:03.042017Z");
}

// The same instant again after the zone changed: the local form follows the zone, however
// recently that second was converted.
TEST_F(LocalZone, TheSameSecondFollowsAChangeOfZone) {
  const WallTime t = at(1741334703042017);
  const struct {
    const char* zone;
    const char* local;
  } cases[] = {
      {"CET-1", "2025-03-07T09:05:03.042017"},
      {"UTC0", "2025-03-07T08:05:03.042017"},
      {"EST5EDT,M3.2.0,M11.1.0", "2025-03-07T03:05:03.042017"},
      {"CET-1", "2025-03-07T09:05:03.042017"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(localTimestampText(t), c.local) << c.zone;
    // One microsecond later falls in the same second; the first 20 characters are the date, the
    // time and the dot.
    EXPECT_EQ(localTimestampText(t + std::chrono::microseconds(1)),
              std::string(c.local).substr(0, 20) + "042018")
        << c.zone;
  }
}

// The kept text of a second gives what the whole conversion gives, for times in a row of one
// second, of the next, before 1970, and in another zone.
TEST_F(LocalZone, LocalTextOfKeptSecondsIsTheWholeConversions) {
  // Cases run within one second, across into the next, before the epoch, with both separators, and
  // back and forth between zones; the x prefix checks that both calls append.
  const struct {
    const char* zone;
    std::int64_t micros;
    char separator;
  } cases[] = {
      {"CET-1", 1741334703042017, 'T'}, {"CET-1", 1741334703042000, 'T'},
      {"CET-1", 1741334703999999, ' '}, {"CET-1", 1741334704000000, ' '},
      {"CET-1", 1741334704000001, 'T'}, {"CET-1", -1, 'T'},
      {"CET-1", -1000000, 'T'},         {"UTC0", 1741334704000001, 'T'},
      {"UTC0", 1741334704000001, ' '},  {"CET-1", 1741334704000001, 'T'},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    std::string whole = "x";
    appendTimestampText(whole, civilLocal(at(c.micros)), c.separator, false);
    std::string kept = "x";
    appendLocalTimestampText(kept, at(c.micros), c.separator);
    EXPECT_EQ(kept, whole) << c.zone << " " << c.micros;
  }
}

TEST(DurationText, Table) {
  const struct {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "0:00:00.000000"},
      {1234, "0:00:00.001234"},
      {30'000'000, "0:00:30.000000"},
      {43'387'500'000, "12:03:07.500000"},
      {36'000'000'000, "10:00:00.000000"},
      {-1'500'000, "-0:00:01.500000"},
      // The longest text there is.
      {std::numeric_limits<std::int64_t>::min(), "-2562047788:00:54.775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(microseconds{c.micros}), c.text) << c.micros;
  }
}

}  // namespace
}  // namespace relay
