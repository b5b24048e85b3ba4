#include "http/unavailable_log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;

// One outage, step by step: failures at times (ms after the first), "served" steps, and the
// records they give.
TEST(UnavailableLog, FirstFailureThenOneSummaryPerIntervalThenRecovery) {
  struct Step {
    int atMs;
    bool served;
    const char* record;  // expected, or nullptr for none
  };
  const std::vector<Step> steps = {
      {0, true, nullptr},  // served with no outage: nothing to tell
      {100, false, "f"},   // the first failure, as it comes
      {200, false, nullptr},
      {5000, false, nullptr},
      {10099, false, nullptr},  // the interval counts from the latest record
      {10100, false, "4 more requests failed in the last 10.0 s; the latest: f"},
      {12000, false, nullptr},
      {13000, true, "Requests served again after 6 failed in 12.9 s (1 not recorded one by one)"},
      {13100, true, nullptr},
      {14000, false, "f"},  // a new outage starts over
      {14500, true, "Requests served again after 1 failed in 0.5 s (0 not recorded one by one)"},
  };
  UnavailableLog log(10s);
  const UnavailableLog::Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    const auto now = start + std::chrono::milliseconds(step.atMs);
    const auto record = step.served ? log.served(now) : log.failed("f", now);
    if (step.record == nullptr) {
      EXPECT_FALSE(record.has_value()) << *record;
    } else {
      EXPECT_EQ(record, std::optional<std::string>(step.record));
    }
  }
}

}  // namespace
}  // namespace relay
