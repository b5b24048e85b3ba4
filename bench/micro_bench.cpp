// Micro-benchmarks of the hot pure functions: body reading and JSON parsing of a typical
// notification, payload writing, whole-number text, timestamp text and the request log line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>

#include "codec/json.hpp"
#include "core/timestamp.hpp"
#include "core/whole_number.hpp"
#include "fanout/payload_meta.hpp"
#include "http/json_body.hpp"
#include "http/request_log.hpp"
#include "registry/incremental_health_report.hpp"
#include "registry/receiver_store.hpp"
#include "routes/registry_routes.hpp"

namespace {

using namespace relay;

const std::string kNotification =
    R"({"title":"Build 4711 finished","body":"All 2,314 tests passed on main in 12m 04s.)"
    R"( Artifacts are ready for download.","app":"CI","icon":"https://ci.example/icons/ok.png",)"
    R"("timeout_ms":5000,"priority":"normal"})";

void BM_ReadNotificationBody(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseJsonObjectBody("application/json", kNotification));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kNotification.size()));
}
BENCHMARK(BM_ReadNotificationBody);

void BM_NotifyReqAndPayload(benchmark::State& state) {
  const boost::json::object body = parseJsonObjectBody(std::nullopt, kNotification);
  HandlerRequest request;
  request.connection = ConnectionInfo{"127.0.0.1", 40000, 9990};
  request.headers.add("user-agent", "curl/7.88.1");
  const WallTime now = wallClockNow();
  for (auto _ : state) {
    wire::ForwardedPayload payload = wire::forwardedPayload(wire::readNotification(body));
    payload.meta = payloadMeta(now, request);
    benchmark::DoNotOptimize(wire::writeForwardedPayload(payload));
  }
}
BENCHMARK(BM_NotifyReqAndPayload);

void BM_WholeNumberText(benchmark::State& state) {
  const std::string_view texts[] = {"9990", " 0x1F90 ", "-9223372036854775808", "80a"};
  for (auto _ : state) {
    for (std::string_view t : texts) benchmark::DoNotOptimize(parseWholeNumber(t));
  }
}
BENCHMARK(BM_WholeNumberText);

void BM_LocalTimestampText(benchmark::State& state) {
  const WallTime now = wallClockNow();
  for (auto _ : state) benchmark::DoNotOptimize(localTimestampText(now));
}
BENCHMARK(BM_LocalTimestampText);

void BM_UtcTimestampText(benchmark::State& state) {
  const WallTime now = wallClockNow();
  for (auto _ : state) benchmark::DoNotOptimize(utcTimestampText(now));
}
BENCHMARK(BM_UtcTimestampText);

void BM_RequestLogLine(benchmark::State& state) {
  const std::string start = localTimestampText(wallClockNow());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        requestLogLine(start, std::chrono::microseconds{1234}, "GET", 200, "/health", "verbose=1"));
  }
}
BENCHMARK(BM_RequestLogLine);

void BM_HealthReport(benchmark::State& state) {
  ReceiverStore store(10);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    store.addOrRefresh("http://10.0." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256) + ":" + std::to_string(8000 + i % 1000) + "/notify");
  }
  for (auto _ : state) benchmark::DoNotOptimize(healthReportJson(store));
}
BENCHMARK(BM_HealthReport)->Arg(0)->Arg(100)->Arg(10000)->Arg(100000);

// The report kept up to date: one receiver refreshed, then the report asked for (one chunk built
// again, the pieces gathered), as a registration between two health requests costs.
void BM_HealthReportAfterRefresh(benchmark::State& state) {
  std::deque<ReportedReceiver> receivers;
  IncrementalHealthReport report(10);
  const WallTime now = wallClockNow();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    receivers.push_back({"http://10.0." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256) + ":" + std::to_string(8000 + i % 1000) +
                             "/notify",
                         now,
                         {}});
    report.appended(receivers.back());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    receivers[i].stamped += std::chrono::microseconds{1};
    report.refreshed(receivers[i]);
    benchmark::DoNotOptimize(report.body());
    i = (i + 7919) % receivers.size();
  }
}
BENCHMARK(BM_HealthReportAfterRefresh)->Arg(10000)->Arg(100000);

void BM_AddOrRefresh(benchmark::State& state) {
  ReceiverStore store(10);
  std::vector<std::string> urls;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    urls.push_back("http://10.1.0." + std::to_string(i) + ":8080/notify");
  }
  for (const auto& u : urls) store.addOrRefresh(u);
  std::size_t i = 0;
  for (auto _ : state) {
    store.addOrRefresh(urls[i]);
    if (++i == urls.size()) i = 0;
  }
}
BENCHMARK(BM_AddOrRefresh)->Arg(100)->Arg(100000);

}  // namespace
