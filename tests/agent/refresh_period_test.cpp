/*
 * Checks refreshFromStaleMinutes, which derives the re-registration period from the relay's stale
 * threshold, and Backoff, which spaces retries after failures and starts over once one succeeds.
 */
#include "agent/refresh_period.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace relay {
namespace {

using std::chrono::milliseconds;

// The result is half the threshold, clamped to 5–60 s. Ten minutes halves to 300 s and is capped
// at 60 s, one minute halves to 30 s, and zero or negative values rise to 5 s. The int64 maximum
// still yields the cap.
TEST(RefreshPeriod, HalfTheThresholdBetweenFiveAndSixtySeconds) {
  const struct {
    std::int64_t minutes;
    long long ms;
  } cases[] = {
      {10, 60'000},  // the relay's default threshold
      {2, 60'000},
      {1, 30'000},
      {0, 5'000},
      {-3, 5'000},
      {std::numeric_limits<std::int64_t>::max(), 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(refreshFromStaleMinutes(c.minutes).count(), c.ms);
  }
}

// Each next() doubles the wait from 1 s up to the cap given to the constructor: 1, 2, 4 and 8 s,
// then 16 s clipped to 10 s. failures() counts the calls made since the last reset().
TEST(Backoff, DoublesFromOneSecondUpToTheCapAndStartsOverAfterASuccess) {
  Backoff backoff(milliseconds(10'000));
  std::vector<long long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.next().count());
  EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 10'000, 10'000}));
  EXPECT_EQ(backoff.failures(), 6);
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 1000);
  for (int i = 0; i < 100; ++i) backoff.next();  // no overflow after many failures
  EXPECT_EQ(backoff.next().count(), 10'000);
  Backoff quick(milliseconds(300));  // a refresh period below one second caps the first wait
  EXPECT_EQ(quick.next().count(), 300);
}

}  // namespace
}  // namespace relay
