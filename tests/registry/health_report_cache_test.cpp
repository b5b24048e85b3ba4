#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/log.hpp"
#include "http/json_answer.hpp"
#include "registry/forward_target_store.hpp"
#include "registry/health_report.hpp"
#include "registry/registry_routes.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

// After every kind of change the kept report must be the one built for the registry as it is.
TEST(HealthReportCache, EveryChangeOfTheRegistryShows) {
  Micros now{microseconds{1'700'000'000'000'000}};
  ForwardTargetStore store(1, [&now] { return now; });
  HealthReport report(store);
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
         now += microseconds{1};
         store.addOrRefresh("http://b\xC3\xA9:2/y");
       }},
      {"refresh, same second",
       [&] {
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
    const Answer fresh = jsonTextAnswer(200, healthReportJson(store));
    for (int ask = 0; ask < 2; ++ask) {
      const Answer kept = report.answer();
      EXPECT_EQ(kept.status, 200) << step.what;
      ASSERT_TRUE(kept.sharedBody) << step.what;
      EXPECT_EQ(*kept.sharedBody, fresh.body) << step.what;
      EXPECT_EQ(kept.headers.fields(), fresh.headers.fields()) << step.what;
    }
  }
  setRootListener(nullptr);
}

}  // namespace
}  // namespace relay
