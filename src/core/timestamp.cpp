#include "core/timestamp.hpp"

#include <charconv>
#include <ctime>
#include <string>

namespace relay {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civilFromDays(std::int64_t z, CivilTime& c) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
}

// Writes `v` (0 <= v < 10^width) as exactly `width` digits: the fields of a timestamp have fixed
// widths, and digit by digit into a buffer costs a fraction of a number conversion per field.
char* putDigits(char* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Writes `v` (not negative) with at least `width` digits, zeros on the left.
char* putPadded(char* p, std::uint64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (auto n = end - buf; n < width; ++n) *p++ = '0';
  for (const char* q = buf; q != end; ++q) *p++ = *q;
  return p;
}

// The local time of the second converted last, and the zone it was converted in: log records
// come many to a second, and localtime_r costs more than all the rest of a record's timestamp.
// The zone is told by what tzset() leaves in `timezone`, `daylight` and `tzname`: localtime_r
// reads the zone once, and only a later tzset() (or a call that runs it) changes the zone it
// uses, and with it those. The text of the second ("2025-03-07T09:05:03.") is kept beside it,
// made when first asked for.
struct LocalSecond {
  bool known = false;
  std::int64_t seconds = 0;
  long zoneOffset = 0;
  int zoneDaylight = 0;
  const char* zoneNames[2] = {nullptr, nullptr};
  CivilTime civil;
  char textSeparator = '\0';  // the date-time separator of `text`; none: no text yet
  std::string text;

  bool holds(std::int64_t s) const {
    return known && seconds == s && zoneOffset == timezone && zoneDaylight == daylight &&
           zoneNames[0] == tzname[0] && zoneNames[1] == tzname[1];
  }
};
thread_local LocalSecond lastLocalSecond;

// The local time of second `secs`, from the one kept when it holds; none when localtime_r fails.
const LocalSecond* localSecond(std::int64_t secs) {
  LocalSecond& last = lastLocalSecond;
  if (last.holds(secs)) return &last;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return nullptr;
  last.known = true;
  last.seconds = secs;
  last.zoneOffset = timezone;
  last.zoneDaylight = daylight;
  last.zoneNames[0] = tzname[0];
  last.zoneNames[1] = tzname[1];
  last.civil = CivilTime{static_cast<std::int64_t>(tm.tm_year) + 1900,
                         tm.tm_mon + 1,
                         tm.tm_mday,
                         tm.tm_hour,
                         tm.tm_min,
                         tm.tm_sec,
                         0};
  last.textSeparator = '\0';
  return &last;
}

}  // namespace

WallTime wallClockNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

CivilTime civilUtc(WallTime t) {
  const std::int64_t us = t.time_since_epoch().count();
  const std::int64_t secs = floorDiv(us, kMicrosPerSecond);
  const std::int64_t days = floorDiv(secs, kSecondsPerDay);
  const std::int64_t sod = secs - days * kSecondsPerDay;
  CivilTime c;
  civilFromDays(days, c);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.microsecond = static_cast<int>(us - secs * kMicrosPerSecond);
  return c;
}

CivilTime civilLocal(WallTime t) {
  const std::int64_t us = t.time_since_epoch().count();
  const std::int64_t secs = floorDiv(us, kMicrosPerSecond);
  const LocalSecond* local = localSecond(secs);
  if (local == nullptr) return civilUtc(t);
  CivilTime c = local->civil;
  c.microsecond = static_cast<int>(us - secs * kMicrosPerSecond);
  return c;
}

void appendLocalTimestampText(std::string& out, WallTime t, char dateTimeSeparator) {
  const std::int64_t us = t.time_since_epoch().count();
  const std::int64_t secs = floorDiv(us, kMicrosPerSecond);
  if (localSecond(secs) == nullptr) {
    appendTimestampText(out, civilUtc(t), dateTimeSeparator, false);
    return;
  }
  LocalSecond& local = lastLocalSecond;
  if (local.textSeparator != dateTimeSeparator) {
    local.text.clear();
    appendTimestampText(local.text, local.civil, dateTimeSeparator, false);
    local.text.resize(local.text.rfind('.') + 1);
    local.textSeparator = dateTimeSeparator;
  }
  const auto micro = static_cast<std::uint64_t>(us - secs * kMicrosPerSecond);
  char fraction[6];
  char* end = putDigits(fraction, micro / 1000, 3);
  if (micro % 1000 != 0) end = putDigits(end, micro % 1000, 3);
  out.append(local.text).append(fraction, end);
}

void appendTimestampText(std::string& out, const CivilTime& c, char dateTimeSeparator, bool utc) {
  char buf[64];
  char* p = buf;
  const std::uint64_t year = static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year);
  if (c.year >= -9999 && c.year <= 9999) {
    if (c.year < 0) *p++ = '-';
    p = putDigits(p, year, 4);
  } else {
    *p++ = c.year < 0 ? '-' : '+';
    p = putPadded(p, year, 6);
  }
  *p++ = '-';
  p = putDigits(p, static_cast<std::uint64_t>(c.month), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<std::uint64_t>(c.day), 2);
  *p++ = dateTimeSeparator;
  p = putDigits(p, static_cast<std::uint64_t>(c.hour), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<std::uint64_t>(c.minute), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<std::uint64_t>(c.second), 2);
  *p++ = '.';
  const auto micro = static_cast<std::uint64_t>(c.microsecond);
  p = putDigits(p, micro / 1000, 3);
  if (micro % 1000 != 0) p = putDigits(p, micro % 1000, 3);
  if (utc) *p++ = 'Z';
  out.append(buf, p);
}

std::string localTimestampText(WallTime t) {
  std::string s;
  appendTimestampText(s, civilLocal(t), 'T', false);
  return s;
}

std::string utcTimestampText(WallTime t) {
  std::string s;
  appendTimestampText(s, civilUtc(t), 'T', true);
  return s;
}

std::string reportTimestampText(WallTime t) {
  std::string s;
  appendTimestampText(s, civilLocal(t), ' ', false);
  return s;
}

std::size_t writeDurationText(char* out, std::chrono::microseconds d) {
  const std::int64_t us = d.count();
  const std::uint64_t mag =
      us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  char* p = out;
  if (us < 0) *p++ = '-';
  const std::uint64_t totalSecs = mag / kMicrosPerSecond;
  p = putPadded(p, totalSecs / 3600, 1);
  *p++ = ':';
  p = putDigits(p, totalSecs / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, totalSecs % 60, 2);
  *p++ = '.';
  p = putDigits(p, mag % kMicrosPerSecond, 6);
  return static_cast<std::size_t>(p - out);
}

std::string durationText(std::chrono::microseconds d) {
  char buf[kMaxDurationText];
  return std::string(buf, writeDurationText(buf, d));
}

}  // namespace relay
