#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "settings/setting_table.hpp"

namespace relay {

// Failure messages show the fields.
void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{port " << s.listenPort << ", stale " << s.staleAfterMinutes << ", grace "
       << (s.shutdownGrace ? std::to_string(s.shutdownGrace->count()) : "none") << ", metrics "
       << s.metricsPort << ", notifications " << s.maxNotificationsInFlight << ", deliveries "
       << s.maxDeliveriesInFlight << ", answer bytes " << s.answerBytesPerNotification << "/"
       << s.answerBytesTotal << ", receivers "
       << (s.maxReceivers ? std::to_string(*s.maxReceivers) : "none") << ", body grace "
       << s.bodyGrace.count() << " s, body rate " << s.bodyMinBytesPerSecond
       << ", connections per source " << s.maxConnectionsPerSource << ", registry \""
       << s.registryUrl << "\", registry CA file \"" << s.registryCaFile << "\", listen address \""
       << s.listenAddress << "\", trusted proxies \"" << s.trustedProxies << "\", notify socket \""
       << s.notifySocket << "\"}";
}

namespace {

using std::chrono::seconds;

Settings read(const std::map<std::string, std::string>& environment) {
  return Settings::from([&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

Settings defaults() {
  Settings expected;
  expected.listenAddress = "0.0.0.0";
  expected.listenPort = 9990;
  expected.staleAfterMinutes = 10;
  expected.shutdownGrace = seconds(60);
  expected.metricsPort = 0;
  expected.maxNotificationsInFlight = 1000;
  expected.maxDeliveriesInFlight = 4000;
  expected.answerBytesPerNotification = 64 * 1024 * 1024;
  expected.answerBytesTotal = 256 * 1024 * 1024;
  expected.bodyGrace = seconds(30);
  expected.bodyMinBytesPerSecond = 1024;
  return expected;  // no receiver bound, the registry in memory, no service manager
}

TEST(Settings, AnEmptyEnvironmentGivesEveryDefault) {
  EXPECT_EQ(read({}), defaults());
}

// One variable set at a time: the whole value must differ from the defaults in the one field the
// case names, so that a variable read into the wrong field fails too.
TEST(Settings, EachVariableFollowsItsRule) {
  const struct {
    const char* name;
    const char* value;
    std::function<void(Settings&)> expect;  // applied to the defaults
  } cases[] = {
      {"VRX_MESSAGE_PROXY_LISTEN_PORT", "", [](Settings&) {}},
      {"VRX_MESSAGE_PROXY_LISTEN_PORT", "80a", [](Settings&) {}},
      {"VRX_MESSAGE_PROXY_LISTEN_PORT", " 0x1F90 ", [](Settings& s) { s.listenPort = 8080; }},
      {"VRX_MESSAGE_PROXY_LISTEN_PORT", "0", [](Settings& s) { s.listenPort = 0; }},
      // No range check: the bind refuses it.
      {"VRX_MESSAGE_PROXY_LISTEN_PORT", "70000", [](Settings& s) { s.listenPort = 70000; }},
      {"VRX_MESSAGE_PROXY_LISTEN_PORT", "-1", [](Settings& s) { s.listenPort = -1; }},
      {"VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", "0", [](Settings& s) { s.staleAfterMinutes = 0; }},
      {"VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", "-5",
       [](Settings& s) { s.staleAfterMinutes = -5; }},
      {"VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", "2.5", [](Settings&) {}},
      {"VRX_SHUTDOWN_GRACE_SECONDS", "0", [](Settings& s) { s.shutdownGrace = seconds(0); }},
      {"VRX_SHUTDOWN_GRACE_SECONDS", "-1", [](Settings& s) { s.shutdownGrace.reset(); }},
      {"VRX_SHUTDOWN_GRACE_SECONDS", "   ", [](Settings&) {}},
      {"VRX_METRICS_PORT", "9100", [](Settings& s) { s.metricsPort = 9100; }},
      {"VRX_METRICS_PORT", "off", [](Settings&) {}},
      // The four bounds: below 1 gives the default, as an unreadable value does.
      {"VRX_MAX_NOTIFICATIONS_IN_FLIGHT", "1", [](Settings& s) { s.maxNotificationsInFlight = 1; }},
      {"VRX_MAX_NOTIFICATIONS_IN_FLIGHT", "0", [](Settings&) {}},
      {"VRX_MAX_NOTIFICATIONS_IN_FLIGHT", "-3", [](Settings&) {}},
      {"VRX_MAX_DELIVERIES_IN_FLIGHT", "0x10", [](Settings& s) { s.maxDeliveriesInFlight = 16; }},
      {"VRX_MAX_DELIVERIES_IN_FLIGHT", "0", [](Settings&) {}},
      {"VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION", "1000",
       [](Settings& s) { s.answerBytesPerNotification = 1000; }},
      {"VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION", "-1", [](Settings&) {}},
      {"VRX_MAX_ANSWER_BYTES_TOTAL", "9223372036854775807",
       [](Settings& s) { s.answerBytesTotal = 9223372036854775807ULL; }},
      {"VRX_MAX_ANSWER_BYTES_TOTAL", "9223372036854775808", [](Settings&) {}},  // out of range
      {"VRX_MAX_ANSWER_BYTES_TOTAL", "0", [](Settings&) {}},
      // The receiver bound: positive is the bound, 0 or negative is none, as unset.
      {"VRX_MAX_RECEIVERS", "5", [](Settings& s) { s.maxReceivers = 5; }},
      {"VRX_MAX_RECEIVERS", "1", [](Settings& s) { s.maxReceivers = 1; }},
      {"VRX_MAX_RECEIVERS", "0", [](Settings&) {}},
      {"VRX_MAX_RECEIVERS", "-1", [](Settings&) {}},
      {"VRX_MAX_RECEIVERS", "many", [](Settings&) {}},
      // The body's pace: 0 is allowed (no grace, no rate), negative gives the default; the grace
      // is at most a day.
      {"VRX_BODY_GRACE_SECONDS", "0", [](Settings& s) { s.bodyGrace = seconds(0); }},
      {"VRX_BODY_GRACE_SECONDS", "-1", [](Settings&) {}},
      {"VRX_BODY_GRACE_SECONDS", "9223372036854775807",
       [](Settings& s) { s.bodyGrace = seconds(86400); }},
      {"VRX_BODY_MIN_BYTES_PER_SECOND", "0", [](Settings& s) { s.bodyMinBytesPerSecond = 0; }},
      {"VRX_BODY_MIN_BYTES_PER_SECOND", "500", [](Settings& s) { s.bodyMinBytesPerSecond = 500; }},
      {"VRX_BODY_MIN_BYTES_PER_SECOND", "-5", [](Settings&) {}},
      // The cap per source: positive is the cap, 0 or negative none.
      {"VRX_MAX_CONNECTIONS_PER_SOURCE", "64", [](Settings& s) { s.maxConnectionsPerSource = 64; }},
      {"VRX_MAX_CONNECTIONS_PER_SOURCE", "-2", [](Settings&) {}},
      // Text settings keep their text as it is; the registry choice judges it.
      {"VRX_REGISTRY_URL", "redis://h:6379/1",
       [](Settings& s) { s.registryUrl = "redis://h:6379/1"; }},
      {"VRX_REGISTRY_URL", " ", [](Settings& s) { s.registryUrl = " "; }},
      {"VRX_REGISTRY_URL", "", [](Settings&) {}},
      {"VRX_REGISTRY_CA_FILE", "/etc/ssl/redis-ca.pem",
       [](Settings& s) { s.registryCaFile = "/etc/ssl/redis-ca.pem"; }},
      {"VRX_REGISTRY_CA_FILE", "", [](Settings&) {}},
      {"VRX_LISTEN_ADDRESS", "::1", [](Settings& s) { s.listenAddress = "::1"; }},
      {"VRX_LISTEN_ADDRESS", "relay.example",
       [](Settings& s) { s.listenAddress = "relay.example"; }},
      {"VRX_LISTEN_ADDRESS", "", [](Settings&) {}},
      {"VRX_TRUSTED_PROXIES", "127.0.0.1/32",
       [](Settings& s) { s.trustedProxies = "127.0.0.1/32"; }},
      {"VRX_TRUSTED_PROXIES", "", [](Settings&) {}},
      {"NOTIFY_SOCKET", "@/org/notify", [](Settings& s) { s.notifySocket = "@/org/notify"; }},
      {"NOTIFY_SOCKET", "", [](Settings&) {}},
      // Names are exact: neither another case nor an unknown variable is read.
      {"vrx_message_proxy_listen_port", "1", [](Settings&) {}},
      {"VRX_MESSAGE_PROXY_LISTEN_PORT_", "1", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    Settings expected = defaults();
    c.expect(expected);
    EXPECT_EQ(read({{c.name, c.value}}), expected);
  }
}

TEST(Settings, EveryRowOfTheTableIsRead) {
  for (const SettingRow* row : kSettingTable) {
    SCOPED_TRACE(row->name);
    // 7 reads as a whole number and differs from every default, and as a text it differs from an
    // unset one: whatever the rule, it changes the value.
    EXPECT_NE(read({{row->name, "7"}}), read({}));
  }
}

}  // namespace
}  // namespace relay
