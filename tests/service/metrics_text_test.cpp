#include "service/metrics_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(MetricsText, EmptyCountersGiveEveryFamilyWithZeroes) {
  const std::string text = metricsText(RelayMetrics{}, 0);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE notification_relay_registry_receivers gauge\n"
                              "notification_relay_registry_receivers 0\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE notification_relay_http_requests_total counter\n# HELP "));
  EXPECT_THAT(text, HasSubstr("notification_relay_notifications_received_total 0\n"));
  EXPECT_EQ(linesStartingWith(text, "notification_relay_deliveries_total"),
            (std::vector<std::string>{
                R"(notification_relay_deliveries_total{outcome="answered_2xx"} 0)",
                R"(notification_relay_deliveries_total{outcome="answered_other"} 0)",
                R"(notification_relay_deliveries_total{outcome="failed"} 0)",
                R"(notification_relay_deliveries_total{outcome="timed_out"} 0)",
                R"(notification_relay_deliveries_total{outcome="loop_refused"} 0)"}));
  EXPECT_THAT(text, HasSubstr("notification_relay_delivery_duration_seconds_bucket{le=\"+Inf\"} 0\n"
                              "notification_relay_delivery_duration_seconds_sum 0\n"
                              "notification_relay_delivery_duration_seconds_count 0\n"));
  EXPECT_THAT(text, HasSubstr("notification_relay_deliveries_in_flight 0\n"));
  EXPECT_THAT(text, HasSubstr("notification_relay_abandoned_deliveries_running 0\n"));
}

TEST(MetricsText, CountersRequestsAndGauges) {
  RelayMetrics m;
  m.countRequest("/notify", 200);
  m.countRequest("/notify", 200);
  m.countRequest("none", 404);
  m.countRequest("/addClient", 422);
  m.notificationsReceived = 2;
  m.deliveriesInFlight = 3;
  m.abandonedRunning = 1;
  m.deliveries[static_cast<std::size_t>(DeliveryResult::kTimedOut)] = 7;
  const std::string text = metricsText(m, 12);

  EXPECT_THAT(text, HasSubstr("notification_relay_registry_receivers 12\n"));
  EXPECT_EQ(linesStartingWith(text, "notification_relay_http_requests_total"),
            (std::vector<std::string>{
                R"(notification_relay_http_requests_total{route="/addClient",status="422"} 1)",
                R"(notification_relay_http_requests_total{route="/notify",status="200"} 2)",
                R"(notification_relay_http_requests_total{route="none",status="404"} 1)"}));
  EXPECT_THAT(text, HasSubstr("notification_relay_notifications_received_total 2\n"));
  EXPECT_THAT(text, HasSubstr("{outcome=\"timed_out\"} 7\n"));
  EXPECT_THAT(text, HasSubstr("{outcome=\"loop_refused\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("notification_relay_deliveries_in_flight 3\n"));
  EXPECT_THAT(text, HasSubstr("notification_relay_abandoned_deliveries_running 1\n"));
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  RelayMetrics m;
  m.countDelivery(DeliveryResult::kAnswered2xx, 3ms);
  m.countDelivery(DeliveryResult::kAnswered2xx, 5ms);  // on the bound: in le="0.005"
  m.countDelivery(DeliveryResult::kAnsweredOther, 700ms);
  m.countDelivery(DeliveryResult::kTimedOut, 30'002ms);  // a time-out lands above 30
  m.countDelivery(DeliveryResult::kFailed, 100s);
  const std::string text = metricsText(m, 0);
  EXPECT_EQ(linesStartingWith(text, "notification_relay_delivery_duration_seconds"),
            (std::vector<std::string>{
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.005"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.01"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.025"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.05"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.1"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.25"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="0.5"} 2)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="1"} 3)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="2.5"} 3)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="5"} 3)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="10"} 3)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="20"} 3)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="30"} 3)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="60"} 4)",
                R"(notification_relay_delivery_duration_seconds_bucket{le="+Inf"} 5)",
                R"(notification_relay_delivery_duration_seconds_sum 130.71)",
                R"(notification_relay_delivery_duration_seconds_count 5)"}));
  EXPECT_THAT(text, HasSubstr("{outcome=\"answered_2xx\"} 2\n"));
}

TEST(MetricsText, AccessRefusalsShowOnlyWithTokensOn) {
  RelayMetrics m;
  m.accessRefused = {3, 2, 1};
  EXPECT_THAT(metricsText(m, 0), Not(HasSubstr("access_refused")));
  m.accessChecked = true;
  const std::string text = metricsText(m, 0);
  EXPECT_THAT(text,
              HasSubstr("# TYPE notification_relay_access_refused_total counter\n"
                        "notification_relay_access_refused_total{reason=\"no_token\"} 3\n"
                        "notification_relay_access_refused_total{reason=\"unknown_token\"} 2\n"
                        "notification_relay_access_refused_total{reason=\"wrong_role\"} 1\n"));
}

TEST(MetricsText, TheMemoryBudgetWhatItHoldsItsPeakAndItsRefusals) {
  RelayMetrics m;
  EXPECT_THAT(metricsText(m, 0), Not(HasSubstr("memory_budget")));
  MemoryBudget budget(1000);
  m.memory = &budget;
  {
    MemoryCharge big(&budget, 900);
    EXPECT_FALSE(budget.makeRoom(200));  // refused: nothing to reclaim
    MemoryCharge small(&budget, 50);
  }
  MemoryCharge held(&budget, 300);
  EXPECT_THAT(metricsText(m, 0),
              HasSubstr("notification_relay_memory_budget_used_bytes 300\n"
                        "# HELP notification_relay_memory_budget_peak_bytes The most bytes held at "
                        "once since the start.\n"
                        "# TYPE notification_relay_memory_budget_peak_bytes gauge\n"
                        "notification_relay_memory_budget_peak_bytes 950\n"));
  EXPECT_THAT(metricsText(m, 0), HasSubstr("notification_relay_memory_budget_limit_bytes 1000\n"));
  EXPECT_THAT(metricsText(m, 0), HasSubstr("notification_relay_memory_budget_refusals_total 1\n"));
}

TEST(MetricsText, LabelValuesAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/notify", "/notify"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(labelValueText(c.in), c.out) << c.in;
}

TEST(MetricsText, SampleValues) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},        {0.005, "0.005"},   {2.5, "2.5"},        {60, "60"},   {130.71, "130.71"},
      {1e-7, "1e-07"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleValueText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace relay
