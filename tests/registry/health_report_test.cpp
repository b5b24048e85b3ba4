/*
 * Checks healthReportJson, which writes the health route's JSON, in two ways. First, it compares
 * the output with a reference built as a boost::json object and written by writeJson. The cases
 * cover an empty registry, thresholds at both int64 limits, microsecond stamps, escaped and
 * non-ASCII URLs, and a stamp before 1970. A second test pins the exact text for two receivers,
 * checking registration order and UTC time formatting.
 */
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>

#include "codec/json.hpp"
#include "core/timestamp.hpp"
#include "registry/receiver_store.hpp"
#include "routes/registry_routes.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;

// The report as the JSON writer writes it from an object: the text the health route must give.
std::string reportThroughObject(const ReceiverStore& store) {
  boost::json::object forwardTo;
  // boost::json::object keeps insertion order, so the reference lists receivers in the order
  // snapshot gives them.
  for (const auto& [url, stamped] : store.snapshot()) forwardTo[url] = utcTimestampText(stamped);
  boost::json::object report;
  report["ok"] = true;
  report["stale_after_minutes"] = store.staleAfterMinutes();
  report["forward_to"] = std::move(forwardTo);
  return writeJson(report);
}

TEST(HealthReport, WritesWhatTheJsonWriterWrites) {
  // The minimum threshold is written as the maximum negated minus one, because the positive
  // literal does not fit in int64.
  const struct {
    const char* what;
    std::int64_t threshold;
    std::vector<std::string> urls;
    std::int64_t stampMicros;
  } cases[] = {
      {"empty registry", 10, {}, 1'700'000'000'000'000},
      {"negative threshold", -9'223'372'036'854'775'807 - 1, {}, 0},
      {"one receiver, whole milliseconds",
       10,
       {"http://10.0.0.7:8080/notify"},
       1'700'000'000'123'000},
      {"microseconds shown", 0, {"http://a:1/x", "https://b:2/y"}, 1'700'000'000'123'456},
      {"escapes in URLs",
       9'223'372'036'854'775'807,
       {"http://q:1/\"quoted\"", "http://b:1/back\\slash", "http://c:1/\x01\x1f\t\n",
        "http://u:1/\xc3\xa9\xe2\x82\xac", "http://d:1/\x7f"},
       1'700'000'000'000'001},
      {"before 1970", 10, {"http://e:1/"}, -1'000'001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock is constant, so every URL in a case gets the same stamp.
    ReceiverStore store(c.threshold, [&] { return WallTime{microseconds{c.stampMicros}}; });
    for (const auto& url : c.urls) store.addOrRefresh(url);
    EXPECT_EQ(healthReportJson(store), reportThroughObject(store));
  }
}

TEST(HealthReport, ListsReceiversInRegistryOrderWithTheirUtcTimes) {
  WallTime now{microseconds{1'765'772'400'123'456}};
  ReceiverStore store(10, [&] { return now; });
  // b is registered before a, and the expected text keeps that order rather than sorting the keys.
  store.addOrRefresh("http://b:1/");
  // One millisecond later, the second entry's fraction reads .124456 where the first reads
  // .123456.
  now += microseconds{1'000};
  store.addOrRefresh("http://a:1/");
  EXPECT_EQ(
      healthReportJson(store),
      R"({"ok":true,"stale_after_minutes":10,"forward_to":{)"
      R"("http://b:1/":"2025-12-15T04:20:00.123456Z","http://a:1/":"2025-12-15T04:20:00.124456Z"}})");
}

}  // namespace
}  // namespace relay
