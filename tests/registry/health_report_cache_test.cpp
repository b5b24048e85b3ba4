/*
 * Checks the health report that ReceiverStore keeps across a series of registry changes. Each step
 * adds, refreshes or removes stale receivers through a clock the steps move forward. After each
 * step the test awaits healthReport twice and compares the result with healthReportJson built
 * fresh.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/log.hpp"
#include "http/run_awaitable.hpp"
#include "registry/health_report.hpp"
#include "registry/receiver_store.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

// After every kind of change the kept report must be the one built for the registry as it is,
// and between two changes every caller gets the same text.
TEST(HealthReportCache, EveryChangeOfTheRegistryShows) {
  WallTime now{microseconds{1'700'000'000'000'000}};
  // The clock lambda reads now by reference, so the steps move the store's time. The first
  // argument is passed here as 1.
  ReceiverStore store(1, [&now] { return now; });
  // A listener that drops every record keeps log output out of the test; it is reset to nullptr at
  // the end.
  setRootListener([](const LogRecord&) {});
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"empty", [] {}},
      {"first receiver", [&] { store.addOrRefresh("http://a:1/x"); }},
      {"nothing changed", [] {}},
      {"second receiver, non-ASCII",
       [&] {
         // Moving 1 µs on gives the new receiver a stamp distinct from the first one.
         now += microseconds{1};
         store.addOrRefresh("http://b\xC3\xA9:2/y");
       }},
      {"refresh, same second",
       [&] {
         // A total of 1000 µs past a whole second keeps the refresh within the same second while
         // its microseconds change.
         now += microseconds{999};
         store.addOrRefresh("http://a:1/x");
       }},
      {"no stale entry: nothing removed", [&] { store.removeStale(); }},
      {"one removed",
       [&] {
         now += minutes{2};
         store.addOrRefresh("http://b\xC3\xA9:2/y");
         now += minutes{1};
         store.removeStale();
       }},
      {"all removed",
       [&] {
         now += minutes{5};
         store.removeStale();
       }},
  };
  for (const auto& step : steps) {
    step.change();
    const std::string fresh = healthReportJson(store);
    const auto first = test::runAwaitable(store.healthReport());
    const auto second = test::runAwaitable(store.healthReport());
    ASSERT_TRUE(first && second) << step.what;
    EXPECT_EQ(first.text(), fresh) << step.what;
    // Equal data pointers mean the second call handed back the kept pieces instead of building
    // them again.
    EXPECT_EQ(first.pieces().data(), second.pieces().data())
        << step.what << ": built twice without a change";
  }
  setRootListener(nullptr);
}

}  // namespace
}  // namespace relay
