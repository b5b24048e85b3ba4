// Timestamp text: ISO-8601 with milliseconds, plus microseconds only when they are not zero.
// The local form (no zone) is used in log lines and the request log line, the UTC form (ending
// in "Z") in the health report, and the report form (a space instead of "T") on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

// A wall-clock point in time with microsecond resolution, counted from the Unix epoch.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// Reads the system's wall clock.
WallTime wallClockNow();

// Calendar fields of a point in time; `year` is not limited to four digits.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

CivilTime civilUtc(WallTime t);
// Uses the process's local time zone.
CivilTime civilLocal(WallTime t);

// Appends the timestamp text of `c`: `dateTimeSeparator` between date and time, "Z" when
// `utc` is set.
void appendTimestampText(std::string& out, const CivilTime& c, char dateTimeSeparator, bool utc);
// Appends exactly what appendTimestampText(out, civilLocal(t), dateTimeSeparator, false) appends;
// the text of the second is made once and kept, so times of the same second cost only their
// fraction (one per thread: the one kept is the last second asked for).
void appendLocalTimestampText(std::string& out, WallTime t, char dateTimeSeparator);

std::string localTimestampText(WallTime t);   // 2025-03-07T09:05:03.042017
std::string utcTimestampText(WallTime t);     // 2025-03-07T08:05:03.042Z
std::string reportTimestampText(WallTime t);  // 2025-03-07 09:05:03.042017 (local)

// Duration text: hours without leading zeros, then :mm:ss.uuuuuu, e.g. 0:00:00.001234.
// Negative durations get a leading "-".
std::string durationText(std::chrono::microseconds d);
// The same text written to `out`, which has room for kMaxDurationText characters; gives its
// length.
inline constexpr std::size_t kMaxDurationText = 32;
std::size_t writeDurationText(char* out, std::chrono::microseconds d);

}  // namespace relay
