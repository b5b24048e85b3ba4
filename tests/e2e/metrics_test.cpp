// The metrics listener against the real binary: off by default, its counters after real traffic,
// the text accepted by promtool, the waits and abandoned deliveries seen while they last.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using test::answerBytes;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;

constexpr std::string_view kPrefix = "notification_relay_";

// The value of the sample whose name (after the prefix) and labels are `series`, or none.
std::optional<std::string> sampleValue(const std::string& text, std::string_view series) {
  const std::string start = "\n" + std::string(kPrefix) + std::string(series) + " ";
  const auto at = ("\n" + text).find(start);
  if (at == std::string::npos) return std::nullopt;
  const auto valueAt = at + start.size() - 1;
  return text.substr(valueAt, text.find('\n', valueAt) - valueAt);
}

// Runs `promtool check metrics` on `text`: its exit status and its output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("relay-metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << text;
  const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[4096];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = pipe == nullptr ? -1 : ::pclose(pipe);
  std::filesystem::remove(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class Metrics : public ::testing::Test {
 protected:
  // The metrics port cannot be 0: it is picked free, and the relay started again on another one
  // when a process took it first.
  void start() {
    const auto ports = test::startOnFreePorts(
        1,
        [&](const std::vector<std::uint16_t>& candidates) {
          relay_ = std::make_unique<RelayProcess>(
              Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                          {"VRX_METRICS_PORT", std::to_string(candidates[0])}});
          return relay_->pid();
        },
        [&] { relay_.reset(); }, 30s);
    metricsPort_ = ports[0];
    if (!relay_->waitForListening()) {
      throw std::runtime_error("the relay did not start listening\nstdout:\n" +
                               relay_->stdoutText() + "\nstderr:\n" + relay_->stderrText());
    }
    port_ = relay_->port();
  }
  std::string scrape() {
    const HttpAnswer a = sendAndRead(metricsPort_, requestText("GET", "/metrics"));
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
  // Scrapes until `series` has `value`, for a few seconds; gives the last text.
  std::string scrapeUntil(std::string_view series, std::string_view value) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      text = scrape();
      if (sampleValue(text, series) == value) break;
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }

  std::unique_ptr<RelayProcess> relay_;
  std::uint16_t port_ = 0;
  std::uint16_t metricsPort_ = 0;
};

// A whole number read from a line "<label>: <number>..." of a /proc file.
std::uint64_t procFigure(const std::string& path, std::string_view label, int field = 1) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(label)) continue;
    std::istringstream words(line.substr(label.size()));
    std::string word;
    for (int i = 0; i < field; ++i) words >> word;
    return std::stoull(word);
  }
  ADD_FAILURE() << label << " not in " << path;
  return 0;
}

// The figures of the relay's own process and its version, under the names every exporter uses,
// agree with what the system says of the relay, and promtool accepts them.
TEST_F(Metrics, TheProcessAndItsBuildAreShown) {
  const auto before = std::chrono::system_clock::now();
  start();
  const std::string text = scrape();
  const auto number = [&text](std::string_view name) {
    const std::string start = "\n" + std::string(name) + " ";
    const auto at = ("\n" + text).find(start);
    EXPECT_NE(at, std::string::npos) << name << " missing:\n" << text;
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + start.size() - 1));
  };
  EXPECT_EQ(sampleValue(text, R"(build_info{version=")" RELAY_VERSION R"("})"), "1") << text;

  const std::string proc = "/proc/" + std::to_string(relay_->pid());
  const double startTime = number("process_start_time_seconds");
  const double startedAt = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_NEAR(startTime, startedAt, 5.0);
  EXPECT_EQ(number("process_max_fds"), procFigure(proc + "/limits", "Max open files", 1));
  // The scrape's own connection is open while the figure is read.
  EXPECT_NEAR(number("process_open_fds"), openDescriptorsOf(relay_->pid()), 3.0);
  const double resident = number("process_resident_memory_bytes");
  EXPECT_GT(resident, 1e6);
  EXPECT_NEAR(resident, procFigure(proc + "/status", "VmRSS:") * 1024.0, resident * 0.5);
  EXPECT_NEAR(number("process_virtual_memory_bytes"),
              procFigure(proc + "/status", "VmSize:") * 1024.0, 64.0 * 1024 * 1024);
  const double cpu = number("process_cpu_seconds_total");
  EXPECT_GE(cpu, 0.0);
  EXPECT_LT(cpu, 60.0);

  const auto [status, output] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << output << text;
  EXPECT_EQ(output, "");
}

TEST(MetricsSetting, OffWhenUnsetEmptyZeroOrUnreadable) {
  const std::optional<std::string> values[] = {std::nullopt, "", "0", "abc"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    Environment env = anyPort();
    if (value) env.emplace_back("VRX_METRICS_PORT", *value);
    auto relay = RelayProcess::listening(env);
    EXPECT_EQ(relay->stdoutLines().size(), 1u) << relay->stdoutText();
    // The main port keeps its not-found answer for the path.
    const HttpAnswer a = sendAndRead(relay->port(), requestText("GET", "/metrics"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Route not found");
  }
}

TEST(MetricsSetting, APortThatCannotBeUsedStopsTheStart) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string heldPort = std::to_string(ntohs(addr.sin_port));

  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {heldPort, "notification-relay: cannot listen for metrics on 0.0.0.0:" + heldPort + ": "},
      {"70000",
       "notification-relay: cannot listen for metrics on 0.0.0.0:70000: Port 70000 is "
       "outside 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RelayProcess relay(
        Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_METRICS_PORT", c.value}});
    EXPECT_EQ(relay.waitForExit(10s), 1);
    EXPECT_TRUE(relay.stderrText().starts_with(c.error)) << relay.stderrText();
    EXPECT_EQ(relay.stdoutText().find("listening"), std::string::npos) << relay.stdoutText();
  }
  ::close(held);
}

TEST_F(Metrics, AScrapeCountsWhatTheRelayDidAndPromtoolAcceptsIt) {
  start();
  ASSERT_TRUE(relay_->waitForStdout(
      "Metrics listening on http://0.0.0.0:" + std::to_string(metricsPort_) + "/metrics\n"));
  ScriptedReceiver ok([](ReceiverConnection& c) {
    if (c.readRequest()) c.send(answerBytes(200, {}, "{}"));
  });
  ScriptedReceiver boom([](ReceiverConnection& c) {
    if (c.readRequest()) c.send(answerBytes(503, {}, "busy"));
  });
  // What a relay that is still fanning out the same notification answers.
  ScriptedReceiver loop([](ReceiverConnection& c) {
    if (c.readRequest()) c.send(answerBytes(508, {}, R"({"detail":"Loop detected"})"));
  });
  ASSERT_EQ(postJson(port_, "/addClient", registrationBody(ok.port(), "/a")).status, 200);
  ASSERT_EQ(postJson(port_, "/addClient", registrationBody(boom.port(), "/b")).status, 200);
  const test::RefusedPort refused;
  ASSERT_EQ(postJson(port_, "/addClient", registrationBody(refused.port(), "/refused")).status,
            200);
  ASSERT_EQ(postJson(port_, "/addClient", registrationBody(loop.port(), "/loop")).status, 200);
  ASSERT_EQ(postJson(port_, "/addClient", R"({"ip":"127.0.0.1"})").status, 422);
  ASSERT_EQ(sendAndRead(port_, requestText("GET", "/health")).status, 200);
  ASSERT_EQ(sendAndRead(port_, requestText("GET", "/nowhere?x=1")).status, 404);
  ASSERT_EQ(sendAndRead(port_, requestText("GET", "/notify")).status, 404);
  ASSERT_EQ(postJson(port_, "/notify", R"({"title":"t"})").status, 422);
  ASSERT_EQ(postJson(port_, "/notify", R"({"title":"t","body":"b"})").status, 200);

  const HttpAnswer answer = sendAndRead(metricsPort_, requestText("GET", "/metrics"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = answer.body;
  const struct {
    std::string series;
    std::string value;
  } expected[] = {
      {"registry_receivers", "4"},
      {R"(http_requests_total{route="/addClient",status="200"})", "4"},
      {R"(http_requests_total{route="/addClient",status="422"})", "1"},
      {R"(http_requests_total{route="/health",status="200"})", "1"},
      {R"(http_requests_total{route="none",status="404"})", "2"},
      {R"(http_requests_total{route="/notify",status="422"})", "1"},
      {R"(http_requests_total{route="/notify",status="200"})", "1"},
      {"notifications_received_total", "1"},
      {R"(deliveries_total{outcome="answered_2xx"})", "1"},
      {R"(deliveries_total{outcome="answered_other"})", "1"},
      {R"(deliveries_total{outcome="failed"})", "1"},
      {R"(deliveries_total{outcome="timed_out"})", "0"},
      {R"(deliveries_total{outcome="loop_refused"})", "1"},
      {R"(delivery_duration_seconds_bucket{le="30"})", "4"},
      {"delivery_duration_seconds_count", "4"},
      {"deliveries_in_flight", "0"},
      {"abandoned_deliveries_running", "0"},
  };
  for (const auto& e : expected) EXPECT_EQ(sampleValue(text, e.series), e.value) << e.series;
  // A path from outside never becomes a label.
  EXPECT_EQ(text.find("nowhere"), std::string::npos);

  const auto [status, output] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << output << text;
  EXPECT_EQ(output, "");

  // HEAD gives the head alone; other paths and methods get the JSON not-found answer.
  const HttpAnswer head = sendAndRead(metricsPort_, requestText("HEAD", "/metrics"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const auto& [method, path] :
       {std::pair{"GET", "/"}, std::pair{"POST", "/metrics"}, std::pair{"GET", "/health"}}) {
    const HttpAnswer missing = sendAndRead(metricsPort_, requestText(method, path));
    EXPECT_EQ(missing.status, 404) << method << " " << path;
    EXPECT_EQ(missing.header("content-type"), "application/json");
    EXPECT_EQ(missing.body, R"({"detail":"Route not found"})");
  }
  // Scrapes print no request log lines and are not counted as requests.
  EXPECT_EQ(relay_->stdoutText().find("/metrics"), relay_->stdoutText().rfind("/metrics"));
  EXPECT_EQ(scrape().find("route=\"/metrics\""), std::string::npos);

  // An idle scrape connection does not hold up the stop.
  RawConnection scraper(metricsPort_);
  scraper.send(requestText("GET", "/metrics"));
  EXPECT_EQ(scraper.readAnswer().status, 200);
  ASSERT_EQ(::kill(relay_->pid(), SIGTERM), 0);
  EXPECT_TRUE(scraper.closedByPeer(5s));
  EXPECT_EQ(relay_->waitForExit(10s), 0);
}

// Waits the real 30 seconds of a delivery's wait.
TEST_F(Metrics, WaitsInFlightTimeOutsAndAbandonedDeliveriesWhileTheyLast) {
  start();
  Gate release;
  ScriptedReceiver slow([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    if (release.wait(60s)) c.send(answerBytes(200, {}, "{}"));
  });
  ASSERT_EQ(postJson(port_, "/addClient", registrationBody(slow.port(), "/slow")).status, 200);
  RawConnection sender(port_, 60s);
  sender.send(requestText("POST", "/notify", R"({"title":"t","body":"b"})",
                          {{"content-type", "application/json"}}));

  std::string text = scrapeUntil("deliveries_in_flight", "1");
  EXPECT_EQ(sampleValue(text, "deliveries_in_flight"), "1");
  EXPECT_EQ(sampleValue(text, "abandoned_deliveries_running"), "0");

  const HttpAnswer answer = sender.readAnswer();
  EXPECT_NE(answer.body.find("DeliveryTimeout"), std::string::npos) << answer.body;
  text = scrape();
  EXPECT_EQ(sampleValue(text, "deliveries_in_flight"), "0");
  EXPECT_EQ(sampleValue(text, "abandoned_deliveries_running"), "1");
  EXPECT_EQ(sampleValue(text, R"(deliveries_total{outcome="timed_out"})"), "1");
  EXPECT_EQ(sampleValue(text, R"(deliveries_total{outcome="failed"})"), "0");
  EXPECT_EQ(sampleValue(text, R"(delivery_duration_seconds_bucket{le="30"})"), "0");
  EXPECT_EQ(sampleValue(text, R"(delivery_duration_seconds_bucket{le="60"})"), "1");

  // The receiver answers late: the abandoned transfer ends, its outcome counted nowhere.
  release.open();
  text = scrapeUntil("abandoned_deliveries_running", "0");
  EXPECT_EQ(sampleValue(text, "abandoned_deliveries_running"), "0");
  EXPECT_EQ(sampleValue(text, "delivery_duration_seconds_count"), "1");
  EXPECT_EQ(sampleValue(text, R"(deliveries_total{outcome="answered_2xx"})"), "0");
}

}  // namespace
}  // namespace relay::e2e
