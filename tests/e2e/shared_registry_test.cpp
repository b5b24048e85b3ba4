// Relays that share one registry on a real redis-server: its setting, two relays behind a real
// haproxy acting as one, a relay killed and started again, Redis going away mid-run, and two
// relays' removal passes at once; keys that Redis lost or evicted, a wiped registry, the eviction
// policy check and a server that turns replica; one clock for relays whose clocks disagree, the
// health report while Redis holds writes back, and the load balancers' readiness check.
#include <signal.h>

#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"
#include "support/server_process.hpp"

namespace relay::e2e {
namespace {

using test::CountingReceiver;
using test::ReceiverConnection;
using test::RedisServer;
using test::ScriptedReceiver;

Environment sharedRegistry(const RedisServer& redis, const std::string& threshold = "10") {
  return {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
          {"VRX_REGISTRY_URL", redis.url()},
          {"VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", threshold}};
}

std::unique_ptr<RelayProcess> connectedRelay(Environment env) {
  auto relay = RelayProcess::listening(std::move(env));
  EXPECT_TRUE(relay->waitForStdout("Registry connected to")) << relay->stdoutText();
  return relay;
}

HttpAnswer addClient(std::uint16_t port, std::uint16_t receiverPort, std::string_view endpoint) {
  return postJson(port, "/addClient", registrationBody(receiverPort, endpoint));
}

HttpAnswer notify(std::uint16_t port) {
  return postJson(port, "/notify", R"({"title":"t","body":"b","app":"a"})");
}

std::string healthBody(std::uint16_t port) {
  return sendAndRead(port, requestText("GET", "/health")).body;
}

// A relay with its metrics listener on a free port.
struct RelayWithMetrics {
  std::unique_ptr<RelayProcess> relay;
  std::uint16_t metricsPort = 0;
};

RelayWithMetrics relayWithMetrics(const Environment& env) {
  RelayWithMetrics out;
  const auto ports = test::startOnFreePorts(
      1,
      [&](const std::vector<std::uint16_t>& candidates) {
        Environment withMetrics = env;
        withMetrics.emplace_back("VRX_METRICS_PORT", std::to_string(candidates[0]));
        out.relay = std::make_unique<RelayProcess>(withMetrics);
        return out.relay->pid();
      },
      [&] { out.relay.reset(); }, 30s);
  out.metricsPort = ports[0];
  EXPECT_TRUE(out.relay->waitForListening()) << out.relay->stdoutText();
  return out;
}

// The haproxy configuration of the README, with the relays' (main and metrics) and the front's
// ports put in.
std::string readmeHaproxyConfig(std::uint16_t front, const RelayWithMetrics& a,
                                const RelayWithMetrics& b) {
  std::ifstream file(std::string(RELAY_SOURCE_DIR) + "/README.md");
  std::string config;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line == "    # /etc/haproxy/haproxy.cfg") {
      inside = true;
    } else if (inside && !line.starts_with("    ")) {
      break;
    } else if (inside) {
      config += line.substr(4) + "\n";
    }
  }
  const std::pair<std::string, std::string> ports[] = {
      {"bind :9990", "bind 127.0.0.1:" + std::to_string(front)},
      {"127.0.0.1:9991", "127.0.0.1:" + std::to_string(a.relay->port())},
      {"127.0.0.1:9992", "127.0.0.1:" + std::to_string(b.relay->port())},
      {"port 9993", "port " + std::to_string(a.metricsPort)},
      {"port 9994", "port " + std::to_string(b.metricsPort)},
  };
  for (const auto& [from, to] : ports) {
    const auto at = config.find(from);
    if (at == std::string::npos) throw std::runtime_error("README's haproxy example lacks " + from);
    config.replace(at, from.size(), to);
  }
  return config;
}

TEST(SharedRegistrySetting, RefusedValuesEndStartUpWithoutShowingThePassword) {
  for (const char* value : {"http://127.0.0.1:6379", "redis://app:s3cret-pw@127.0.0.1",
                            "redis://127.0.0.1:99999", "redis://:s3cret-pw@127.0.0.1:6379/db"}) {
    SCOPED_TRACE(value);
    RelayProcess relay(
        Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_REGISTRY_URL", value}});
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_TRUE(relay.stderrText().starts_with(
        "notification-relay: VRX_REGISTRY_URL: expected redis://[user:password@]host:port[/db]: "))
        << relay.stderrText();
    EXPECT_EQ(relay.stderrText().find("s3cret"), std::string::npos);
    EXPECT_EQ(relay.stdoutText().find("Proxy listening"), std::string::npos);
  }
  // Empty: the in-memory registry, exactly as without the setting.
  auto relay = RelayProcess::listening(
      Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_REGISTRY_URL", ""}});
  EXPECT_EQ(healthBody(relay->port()), R"({"ok":true,"stale_after_minutes":10,"forward_to":{}})");
  EXPECT_EQ(relay->stdoutText().find("Registry"), std::string::npos);
}

TEST(SharedRegistry, TwoRelaysBehindHaproxyActAsOne) {
  RedisServer redis;
  // Each with its metrics listener, which answers haproxy's check.
  RelayWithMetrics withMetricsA = relayWithMetrics(sharedRegistry(redis));
  RelayWithMetrics withMetricsB = relayWithMetrics(sharedRegistry(redis));
  auto& a = withMetricsA.relay;
  auto& b = withMetricsB.relay;
  CountingReceiver receiver;

  // Registered through one relay, notified through the other.
  ASSERT_EQ(addClient(a->port(), receiver.server.port(), "/n").status, 200);
  const HttpAnswer direct = notify(b->port());
  EXPECT_EQ(direct.body, R"([{"forwarded_to":")" + receiver.server.url("/n") +
                             R"(","ok":true,"forwarded_to_returned":{}}])");
  EXPECT_EQ(receiver.count(), 1);

  // The same through the load balancer, run with the README's configuration as it stands: requests
  // go to both relays in turn.
  test::TempDir dir;
  // Debian puts haproxy in /usr/sbin, which a test's PATH may lack.
  const std::string program =
      std::filesystem::exists("/usr/sbin/haproxy") ? "/usr/sbin/haproxy" : "haproxy";
  std::uint16_t front = 0;
  const auto haproxy = test::ServerProcess::onFreePort(
      [&](std::uint16_t port) {
        std::ofstream config(dir.file("haproxy.cfg"));
        config << readmeHaproxyConfig(port, withMetricsA, withMetricsB);
        return std::vector<std::string>{program, "-db", "-f", dir.file("haproxy.cfg")};
      },
      dir.file("haproxy.log"), front);
  const std::string expectedHealth = healthBody(a->port());
  EXPECT_EQ(healthBody(b->port()), expectedHealth);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(healthBody(front), expectedHealth);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(notify(front).status, 200);
  EXPECT_EQ(receiver.count(), 5);
  for (auto* relay : {a.get(), b.get()}) {
    EXPECT_TRUE(relay->waitForStdout("POST    [200] /notify")) << relay->stdoutText();
  }

  // A relay killed: before the check marks it down (three failed checks, a second apart), every
  // request that would have gone to it goes to the other one.
  b->killWith(SIGKILL);
  int failed = 0;
  for (int i = 0; i < 20; ++i) failed += notify(front).status == 200 ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(receiver.count(), 25);
}

TEST(SharedRegistry, KilledRelayStartedAgainKeepsEveryRegistration) {
  RedisServer redis;
  auto relay = connectedRelay(sharedRegistry(redis));
  for (const char* endpoint : {"/one", "/two", "/three"}) {
    ASSERT_EQ(addClient(relay->port(), 9, endpoint).status, 200);
  }
  const std::string before = healthBody(relay->port());
  relay->killWith(SIGKILL);

  auto again = connectedRelay(sharedRegistry(redis));
  EXPECT_EQ(healthBody(again->port()), before);
  EXPECT_NE(before.find("http://127.0.0.1:9/three"), std::string::npos);
}

// Whoever acts on the listening line (a receiver, a load balancer, systemd's READY) finds the
// registry connected: the connection comes first.
TEST(SharedRegistry, ListensOnlyOnceConnected) {
  RedisServer redis;
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE(start);
    auto relay = RelayProcess::listening(sharedRegistry(redis));
    ASSERT_EQ(addClient(relay->port(), 9, "/start-" + std::to_string(start)).status, 200);
    const std::string out = relay->stdoutText();
    const auto connected = out.find("Registry connected to");
    ASSERT_NE(connected, std::string::npos) << out;
    EXPECT_LT(connected, out.find("Proxy listening on")) << out;
  }
}

// A Redis that stays away holds the start for five seconds at most: then the relay listens, says
// why its registry answers 503, and the journal files that record as an error.
TEST(SharedRegistry, ListensAfterAWaitWhenRedisStaysAway) {
  const test::RefusedPort nobody;
  const auto started = std::chrono::steady_clock::now();
  auto relay = RelayProcess::listening(
      Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                  {"VRX_REGISTRY_URL", "redis://127.0.0.1:" + std::to_string(nobody.port())},
                  {"JOURNAL_STREAM", std::string(kStdoutStreamId)}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(addClient(relay->port(), 9, "/early").status, 503);
  const std::string waitRecord =
      "<3>" +
      std::string(R"(\d{4}-\d\d-\d\dT[^ ]+ SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: )") +
      R"(Registry: not connected to Redis after 5 s; listening anyway, registrations and )" +
      R"(notifications are answered 503 until it connects)";
  std::size_t waitRecords = 0;
  for (const auto& line : relay->stdoutLines()) {
    waitRecords += std::regex_match(line, std::regex(waitRecord)) ? 1 : 0;
    // Every line carries the priority of its record: errors for the registry's failures.
    EXPECT_TRUE(line.starts_with(line.find(" SEVERE ") != std::string::npos ? "<3>" : "<6>"))
        << line;
  }
  EXPECT_EQ(waitRecords, 1u) << relay->stdoutText();
}

TEST(SharedRegistry, RedisStoppedMidRunGives503ThenRecovers) {
  RedisServer redis;
  auto relay = connectedRelay(sharedRegistry(redis));
  ASSERT_EQ(addClient(relay->port(), 9, "/before").status, 200);

  redis.stop();
  ASSERT_TRUE(relay->waitForStdout("Registry: connection to Redis lost"));
  const struct {
    const char* route;
    HttpAnswer answer;
  } refused[] = {
      {"addClient", addClient(relay->port(), 9, "/during")},
      {"notify", notify(relay->port())},
      {"health", sendAndRead(relay->port(), requestText("GET", "/health"))},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.route);
    EXPECT_EQ(r.answer.status, 503);
    EXPECT_EQ(r.answer.header("content-type"), "application/json");
    EXPECT_EQ(r.answer.header("retry-after"), "2");
    EXPECT_TRUE(std::regex_match(
        r.answer.body,
        std::regex(
            R"re(\{"detail":"Registry unavailable: (no connection to Redis|connection to Redis lost) \(.+\)"\})re")))
        << r.answer.body;
  }
  // The outage's first failure is recorded; the two after it are counted, not recorded.
  EXPECT_TRUE(relay->waitForStdout(
      "SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: addClient failed: Registry unavailable: "));
  for (const char* route : {"notify", "health"}) {
    EXPECT_EQ(relay->stdoutText().find(std::string(route) + " failed:"), std::string::npos);
  }

  redis.start();
  ASSERT_TRUE(relay->waitForStdout("Registry connected to", 10s));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while ((status = addClient(relay->port(), 9, "/after").status) != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(
      relay->waitForStdout("INFO Korvalen IT: Korvalen Beaconhall/Proxy: Requests served "
                           "again after "))
      << relay->stdoutText();
  EXPECT_EQ(notify(relay->port()).status, 200);
  EXPECT_NE(healthBody(relay->port()).find("http://127.0.0.1:9/after"), std::string::npos);
}

// An outage under steady requests writes its first failure, one summary per 10 s with the count,
// and the recovery: not one SEVERE record per request.
TEST(SharedRegistry, OutageIsSummedUpInTheLog) {
  RedisServer redis;
  auto relay = connectedRelay(sharedRegistry(redis));
  redis.stop();
  ASSERT_TRUE(relay->waitForStdout("Registry: connection to Redis lost"));
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  while (std::chrono::steady_clock::now() - start < 11s) {
    failed += addClient(relay->port(), 9, "/during").status == 503 ? 1 : 0;
    std::this_thread::sleep_for(100ms);
  }
  redis.start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (addClient(relay->port(), 9, "/after").status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    ++failed;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(relay->waitForStdout("Requests served again after")) << relay->stdoutText();

  std::size_t firsts = 0;
  std::size_t summaries = 0;
  std::string recovery;
  for (const auto& line : relay->stdoutLines()) {
    firsts += line.find("SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: addClient failed: ") !=
                      std::string::npos
                  ? 1
                  : 0;
    summaries +=
        std::regex_search(
            line,
            std::regex(
                R"(SEVERE .*: \d+ more requests failed in the last 1\d\.\d s; the latest: addClient failed: Registry unavailable: )"))
            ? 1
            : 0;
    if (line.find("Requests served again after") != std::string::npos) recovery = line;
  }
  EXPECT_EQ(firsts, 1u) << relay->stdoutText();
  EXPECT_EQ(summaries, 1u) << relay->stdoutText();
  EXPECT_GT(failed, 50);
  EXPECT_NE(recovery.find("Requests served again after " + std::to_string(failed) + " failed in "),
            std::string::npos)
      << recovery;
}

TEST(SharedRegistry, ConcurrentRemovalPassesOnTwoRelaysRemoveAndLogEachUrlOnce) {
  RedisServer redis;
  auto a = connectedRelay(sharedRegistry(redis, "-1"));  // every entry is stale at once
  auto b = connectedRelay(sharedRegistry(redis, "-1"));
  constexpr int kReceivers = 40;
  for (int i = 0; i < kReceivers; ++i) {
    ASSERT_EQ(addClient(i % 2 ? a->port() : b->port(), 9, "/r" + std::to_string(i)).status, 200);
  }
  const std::string request =
      requestText("POST", "/notify", R"({"title":"t","body":"b","app":"a"})",
                  {{"content-type", "application/json"}});
  RawConnection toA(a->port());
  RawConnection toB(b->port());
  toA.send(request);
  toB.send(request);
  EXPECT_EQ(toA.readAnswer().body, "[]");
  EXPECT_EQ(toB.readAnswer().body, "[]");

  std::map<std::string, int> removals;
  for (auto* relay : {a.get(), b.get()}) {
    ASSERT_TRUE(relay->waitForStdout("POST    [200] /notify"));  // printed after the records
    for (const auto& line : relay->stdoutLines()) {
      const auto at = line.find("Removing stale client ");
      if (at != std::string::npos) ++removals[line.substr(at + 22)];
    }
  }
  ASSERT_EQ(removals.size(), static_cast<std::size_t>(kReceivers));
  for (const auto& [url, times] : removals) EXPECT_EQ(times, 1) << url;
}

std::string url(std::string_view endpoint) {
  return "http://127.0.0.1:9" + std::string(endpoint);
}

std::string bulk(std::string_view text) {
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

// The quick form of an eviction: keys deleted under a running registry. Whatever is lost, a new
// URL goes after every URL still in the registry, no entry shows without its stamp (the health
// report's 1970-01-01), and the next removal pass takes the entries that lost their stamps.
TEST(SharedRegistryRepairs, LostKeysNeverCorruptTheOrderOrShowWithoutAStamp) {
  const struct {
    const char* name;
    std::vector<std::string> lost;
    std::vector<std::string> keptAfterPass;  // in registry order
    int stampsAfterPass;                     // a stamp whose entry is lost stays until it is stale
  } cases[] = {
      {"stamps and counter", {"vrx:registry:stamps", "vrx:registry:sequence"}, {"/four"}, 1},
      {"counter", {"vrx:registry:sequence"}, {"/one", "/two", "/three", "/four"}, 4},
      {"stamps", {"vrx:registry:stamps"}, {"/four"}, 1},
      {"order", {"vrx:registry:order"}, {"/four"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    auto relay = connectedRelay(sharedRegistry(redis));
    for (const char* endpoint : {"/one", "/two", "/three"}) {
      ASSERT_EQ(addClient(relay->port(), 9, endpoint).status, 200);
    }
    std::vector<std::string> del = {"DEL"};
    del.insert(del.end(), c.lost.begin(), c.lost.end());
    redis.command(del);
    ASSERT_EQ(addClient(relay->port(), 9, "/four").status, 200);

    // The new URL is numbered after the highest number in use.
    const std::string four = redis.command({"ZSCORE", "vrx:registry:order", url("/four")});
    EXPECT_EQ(four, bulk("4"));

    const std::string health = healthBody(relay->port());
    EXPECT_EQ(health.find("1970-01-01"), std::string::npos) << health;
    EXPECT_EQ(notify(relay->port()).status, 200);
    std::string expected = "*" + std::to_string(c.keptAfterPass.size()) + "\r\n";
    for (const auto& endpoint : c.keptAfterPass) expected += bulk(url(endpoint));
    EXPECT_EQ(redis.command({"ZRANGE", "vrx:registry:order", "0", "-1"}), expected);
    EXPECT_EQ(redis.command({"ZCARD", "vrx:registry:stamps"}),
              ":" + std::to_string(c.stampsAfterPass) + "\r\n");
    // The request log line comes after the pass's records: once it is read, they are.
    EXPECT_TRUE(relay->waitForStdout("POST    [200] /notify"));
    const std::string out = relay->stdoutText();
    const bool numbersLost = c.lost.back() == "vrx:registry:sequence";
    EXPECT_EQ(out.find("WARNING Korvalen IT: Korvalen Beaconhall/Proxy: Registry: the order "
                       "counter in Redis was missing or behind") != std::string::npos,
              numbersLost)
        << out;
    if (c.keptAfterPass.size() == 1 && c.stampsAfterPass == 1) {
      // Entries that lost their stamps are removed, logged in registry order.
      EXPECT_NE(out.find("Removing stale client " + url("/one") + "\n"), std::string::npos);
      EXPECT_LT(out.find("Removing stale client " + url("/one")),
                out.find("Removing stale client " + url("/three")));
    }
  }
}

// A registry that was wiped (flushed, or a Redis restarted without persistence) is told once, by
// every relay that sees it, however many operations follow.
TEST(SharedRegistryRepairs, WipedRegistryIsLoggedOnceByEachRelay) {
  const char* wiped =
      "SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: Registry: the registry in "
      "Redis was wiped (its epoch ";
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted without persistence" : "FLUSHALL");
    RedisServer redis;
    auto a = connectedRelay(sharedRegistry(redis));
    auto b = connectedRelay(sharedRegistry(redis));
    ASSERT_EQ(addClient(a->port(), 9, "/before").status, 200);
    ASSERT_NE(healthBody(b->port()).find(url("/before")), std::string::npos);
    EXPECT_EQ(a->stdoutText().find(wiped), std::string::npos);
    if (restart) {
      redis.stop();
      redis.start();
      for (auto* relay : {a.get(), b.get()}) {
        ASSERT_TRUE(relay->waitForStdout("Registry: connection to Redis lost"));
      }
    } else {
      redis.command({"FLUSHALL"});
    }
    for (auto* relay : {a.get(), b.get()}) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int status = 0;
      while ((status = addClient(relay->port(), 9, "/after").status) != 200 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(status, 200);
      EXPECT_EQ(notify(relay->port()).status, 200);
      EXPECT_EQ(healthBody(relay->port()).find(url("/before")), std::string::npos);
      std::size_t records = 0;
      for (const auto& line : relay->stdoutLines()) {
        records += line.find(wiped) != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(records, 1u) << relay->stdoutText();
    }
  }
}

// The eviction policy is read at each connection: anything but noeviction is SEVERE, a policy
// that cannot be read (CONFIG refused to the relay's user) a WARNING; the metrics show it.
TEST(SharedRegistryRepairs, EvictionPolicyIsCheckedAtConnect) {
  const struct {
    const char* policy;
    bool configRefused;
    const char* record;  // expected in the log, or "" for neither SEVERE nor WARNING
    const char* gauge;
  } cases[] = {
      {"noeviction", false, "", R"(registry_eviction_unsafe{policy="noeviction"} 0)"},
      {"allkeys-lru", false,
       "SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: Registry: Redis's maxmemory-policy is "
       "allkeys-lru at redis://",
       R"(registry_eviction_unsafe{policy="allkeys-lru"} 1)"},
      {"volatile-lru", false, "Registry: Redis's maxmemory-policy is volatile-lru",
       R"(registry_eviction_unsafe{policy="volatile-lru"} 1)"},
      {"allkeys-lru", true,
       "WARNING Korvalen IT: Korvalen Beaconhall/Proxy: Registry: could not check Redis's "
       "maxmemory-policy at redis://relay:***@",
       R"(registry_eviction_unsafe{policy="unknown"} 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.configRefused ? ", CONFIG refused" : ""));
    RedisServer redis;
    redis.command({"CONFIG", "SET", "maxmemory-policy", c.policy});
    Environment env = sharedRegistry(redis);
    if (c.configRefused) {
      redis.command({"ACL", "SETUSER", "relay", "on", ">pw-relay", "~*", "+@all", "-config"});
      env[1].second = "redis://relay:pw-relay@127.0.0.1:" + std::to_string(redis.port());
    }
    RelayWithMetrics r = relayWithMetrics(env);
    ASSERT_EQ(addClient(r.relay->port(), 9, "/one").status, 200);
    const std::string out = r.relay->stdoutText();
    if (*c.record != '\0') {
      EXPECT_NE(out.find(c.record), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find(" SEVERE "), std::string::npos) << out;
      EXPECT_EQ(out.find(" WARNING "), std::string::npos) << out;
    }
    const std::string metrics = sendAndRead(r.metricsPort, requestText("GET", "/metrics")).body;
    EXPECT_NE(metrics.find(std::string("\nnotification_relay_") + c.gauge + "\n"),
              std::string::npos)
        << metrics;
  }
}

// Each relay counts its reads of the registry from Redis by kind: the whole registry at its first
// read and when the changes cannot bring its copy up to date, else the changes alone.
TEST(SharedRegistry, ReadsOfTheRegistryAreCountedByKind) {
  RedisServer redis;
  RelayWithMetrics r = relayWithMetrics(sharedRegistry(redis));
  ASSERT_TRUE(r.relay->waitForStdout("Registry connected to")) << r.relay->stdoutText();
  const std::uint16_t port = r.relay->port();
  ASSERT_EQ(addClient(port, 9, "/one").status, 200);
  const std::string first = healthBody(port);  // the whole registry: no copy yet
  EXPECT_EQ(healthBody(port), first);          // the changes: none
  ASSERT_EQ(addClient(port, 9, "/two").status, 200);
  EXPECT_EQ(notify(port).status, 200);              // the pass, then the changes
  redis.command({"INCR", "vrx:registry:version"});  // a change that no log tells of
  EXPECT_NE(healthBody(port).find("http://127.0.0.1:9/two"), std::string::npos);  // both
  const std::string metrics = sendAndRead(r.metricsPort, requestText("GET", "/metrics")).body;
  for (const char* sample :
       {R"(registry_reads_total{read="changes"} 3)", R"(registry_reads_total{read="whole"} 2)"}) {
    EXPECT_NE(metrics.find(std::string("\nnotification_relay_") + sample + "\n"), std::string::npos)
        << sample << "\n"
        << metrics;
  }
}

// A failover seen from the relay: the Redis in use turns replica (READONLY to every write), then
// primary again. The relay drops the connection, keeps trying with its back-off, and takes
// registrations again once the server takes writes.
TEST(SharedRegistry, ServerTurnedReplicaThenPrimaryAgainRecovers) {
  RedisServer redis;
  auto relay = connectedRelay(sharedRegistry(redis));
  ASSERT_EQ(addClient(relay->port(), 9, "/before").status, 200);
  const test::RefusedPort nobody;
  redis.command({"REPLICAOF", "127.0.0.1", std::to_string(nobody.port())});

  EXPECT_EQ(addClient(relay->port(), 9, "/during").status, 503);
  EXPECT_TRUE(relay->waitForStdout("Registry: connection to Redis lost (Redis answered READONLY"))
      << relay->stdoutText();
  EXPECT_TRUE(relay->waitForStdout(
      "Registry: no connection to Redis (the server is a replica and refuses writes)"))
      << relay->stdoutText();
  // Reads would still work on a replica: the relay does not pretend to be healthy meanwhile.
  EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/health")).status, 503);
  EXPECT_EQ(notify(relay->port()).status, 503);

  redis.command({"REPLICAOF", "NO", "ONE"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while ((status = addClient(relay->port(), 9, "/after").status) != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  const std::string health = healthBody(relay->port());
  EXPECT_NE(health.find(url("/before")), std::string::npos) << health;
  EXPECT_NE(health.find(url("/after")), std::string::npos) << health;
}

}  // namespace
}  // namespace relay::e2e

namespace relay::e2e {
namespace {

// Debian's libfaketime (the faketime package): loaded into a relay, it moves that relay's clock.
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The relay's environment with its clock `offset` away from the machine's ("+2h").
Environment skewedClock(Environment env, const std::string& offset) {
  env.emplace_back("LD_PRELOAD", kFakeTimeLibrary);
  env.emplace_back("FAKETIME", offset);
  // The sanitizers' runtime would insist on coming first among the libraries.
  std::string options = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given) {
    options = std::string(given) + ":" + options;
  }
  env.emplace_back("ASAN_OPTIONS", options);
  return env;
}

// The time of `url`'s entry in a health report, or none when it is not listed.
std::optional<std::chrono::system_clock::time_point> stampIn(const std::string& health,
                                                             const std::string& url) {
  const auto at = health.find("\"" + url + "\":\"");
  if (at == std::string::npos) return std::nullopt;
  std::tm parts{};
  if (std::sscanf(health.c_str() + at + url.size() + 4, "%d-%d-%dT%d:%d:%d", &parts.tm_year,
                  &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
                  &parts.tm_sec) != 6) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

// Two relays on one Redis, one of them with its clock two hours ahead: both stamp entries and
// judge their age by the Redis server's clock, so a receiver is neither dropped early by the relay
// that is ahead nor kept late by the other (with a stamp from the future).
TEST(SharedRegistryClock, RelaysWhoseClocksDisagreeJudgeAgesByTheServersClock) {
  ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary))
      << "install libfaketime (scripts/install-deps.sh shared)";
  const struct {
    const char* name;
    const char* threshold;
    bool registerOnSkewed;
    bool keptByPass;  // by the other relay's pass, at once
  } cases[] = {
      // The relay ahead would find an entry stamped now two hours old: stale under 10 minutes.
      {"registered on the true clock, notified on the one ahead", "10", false, true},
      // Under -1 an entry is stale unless stamped a minute or more ahead of now: one stamped by
      // the relay ahead would live on for two hours.
      {"registered on the clock ahead, notified on the true one", "-1", true, false},
      {"registered on the clock ahead, notified on the true one, 10 minutes", "10", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    auto truth = connectedRelay(sharedRegistry(redis, c.threshold));
    auto ahead = connectedRelay(skewedClock(sharedRegistry(redis, c.threshold), "+2h"));
    RelayProcess& registering = c.registerOnSkewed ? *ahead : *truth;
    RelayProcess& notifying = c.registerOnSkewed ? *truth : *ahead;

    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(addClient(registering.port(), 9, "/skew").status, 200);
    const auto after = std::chrono::system_clock::now();
    for (RelayProcess* relay : {truth.get(), ahead.get()}) {
      const auto stamped = stampIn(healthBody(relay->port()), url("/skew"));
      ASSERT_TRUE(stamped.has_value());
      EXPECT_GE(*stamped, std::chrono::floor<std::chrono::seconds>(before) - 1s);
      EXPECT_LE(*stamped, after + 1s);
    }
    EXPECT_EQ(notify(notifying.port()).status, 200);
    EXPECT_EQ(healthBody(registering.port()).find(url("/skew")) != std::string::npos, c.keptByPass);
    // The line is written before the answer, but read from the relay's output on its own time.
    const std::string removal = "Removing stale client " + url("/skew");
    if (c.keptByPass) {
      EXPECT_EQ(notifying.stdoutText().find(removal), std::string::npos) << notifying.stdoutText();
    } else {
      EXPECT_TRUE(notifying.waitForStdout(removal)) << notifying.stdoutText();
    }
  }
}

// CLIENT PAUSE WRITE (a failover's hand-over, an operator's pause) holds back every write for its
// length; the health report writes nothing and is answered at once meanwhile.
TEST(SharedRegistry, HealthReportIsAnsweredWhileRedisHoldsWritesBack) {
  RedisServer redis;
  auto relay = connectedRelay(sharedRegistry(redis));
  ASSERT_EQ(addClient(relay->port(), 9, "/paused").status, 200);
  const std::string before = healthBody(relay->port());
  // A change after the last report: the report under the pause is read from Redis anew.
  ASSERT_EQ(addClient(relay->port(), 9, "/changed").status, 200);
  ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "3000", "WRITE"}), "+OK\r\n");
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer during = sendAndRead(relay->port(), requestText("GET", "/health"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(during.status, 200);
  EXPECT_TRUE(during.body.starts_with(before.substr(0, before.size() - 2))) << during.body;
  EXPECT_NE(during.body.find(url("/changed")), std::string::npos) << during.body;
  const HttpAnswer head = sendAndRead(relay->port(), requestText("HEAD", "/health"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(during.body.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  redis.command({"CLIENT", "UNPAUSE"});
}

HttpAnswer readiness(std::uint16_t metricsPort, const char* method = "GET") {
  return sendAndRead(metricsPort, requestText(method, "/ready"),
                     std::string_view(method) == "HEAD");
}

// Waits until the readiness check answers `status`; gives the last answer's status.
int waitForReadiness(std::uint16_t metricsPort, int status) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int seen = 0;
  while ((seen = readiness(metricsPort).status) != status &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

// The load balancers' check on the metrics listener: 200 while the registry takes writes, 503
// while it cannot (Redis gone, or a replica now), from the state the relay keeps: a probe sends
// Redis nothing.
TEST(SharedRegistry, ReadinessCheckFollowsWhetherTheRegistryTakesWrites) {
  RedisServer redis;
  RelayWithMetrics r = relayWithMetrics(sharedRegistry(redis));
  ASSERT_TRUE(r.relay->waitForStdout("Registry connected to"));
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const HttpAnswer ready = readiness(r.metricsPort, method);
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.header("content-type"), "application/json");
    EXPECT_EQ(ready.header("content-length"), "14");
  }
  EXPECT_EQ(readiness(r.metricsPort).body, R"({"ready":true})");
  const std::string commandsBefore = redis.command({"INFO", "stats"});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(readiness(r.metricsPort).status, 200);
  const auto processed = [](const std::string& info) {
    const auto at = info.find("total_commands_processed:");
    return std::stol(info.substr(at + 25));
  };
  // Only the INFO commands themselves: the probes sent nothing.
  EXPECT_EQ(processed(redis.command({"INFO", "stats"})), processed(commandsBefore) + 1);

  const test::RefusedPort nobody;
  const struct {
    const char* name;
    std::function<void()> fail;
    std::function<void()> recover;
  } outages[] = {
      {"redis-server stopped", [&] { redis.stop(); }, [&] { redis.start(); }},
      {"the server turned replica",
       [&] {
         redis.command({"REPLICAOF", "127.0.0.1", std::to_string(nobody.port())});
         addClient(r.relay->port(), 9, "/refused");  // READONLY
       },
       [&] {
         redis.command({"REPLICAOF", "NO", "ONE"});
       }},
  };
  for (const auto& outage : outages) {
    SCOPED_TRACE(outage.name);
    outage.fail();
    EXPECT_EQ(waitForReadiness(r.metricsPort, 503), 503);
    const HttpAnswer down = readiness(r.metricsPort);
    EXPECT_EQ(down.body, R"({"ready":false})");
    EXPECT_EQ(readiness(r.metricsPort, "HEAD").status, 503);
    outage.recover();
    EXPECT_EQ(waitForReadiness(r.metricsPort, 200), 200);
    EXPECT_EQ(addClient(r.relay->port(), 9, "/again").status, 200);
  }

  // The in-memory registry always takes writes.
  RelayWithMetrics memory = relayWithMetrics(anyPort());
  EXPECT_EQ(readiness(memory.metricsPort).status, 200);
  EXPECT_EQ(readiness(memory.metricsPort).body, R"({"ready":true})");
}

}  // namespace
}  // namespace relay::e2e
