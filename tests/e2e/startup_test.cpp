// Start-up against the real binary: the port setting, bind failures and the listening line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/ports.hpp"

namespace relay::e2e {
namespace {

const std::regex kListeningLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? INFO Korvalen IT: Korvalen Beaconhall/Proxy: Proxy listening on http://0\.0\.0\.0:(\d+)$)");

Environment portSetting(std::string value) {
  return {{"VRX_MESSAGE_PROXY_LISTEN_PORT", std::move(value)}};
}

// The relay listens on `port`, says so in its one start-up line, and answers there.
void expectServesOn(RelayProcess& relay, std::uint16_t port) {
  const auto listening = relay.waitForListening();
  ASSERT_TRUE(listening) << relay.stdoutText() << relay.stderrText();
  EXPECT_EQ(*listening, port);
  const auto lines = relay.stdoutLines();
  ASSERT_EQ(lines.size(), 1u) << relay.stdoutText();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kListeningLine)) << lines[0];
  EXPECT_EQ(m[2], std::to_string(port));
  EXPECT_EQ(relay.stderrText(), "");
  const HttpAnswer a = sendAndRead(port, requestText("GET", "/startup-probe"));
  EXPECT_EQ(a.status, 404);
}

// Without a usable setting the relay takes port 9990. All cases share that port, so they run
// one after another in one test; they are skipped when something else holds the port.
TEST(StartUp, DefaultPortWhenTheSettingIsMissingOrNotAWholeNumber) {
  const std::optional<std::string> settings[] = {
      std::nullopt,           "",         "80a", "9990.5", "   ", "0x", "+", "1 2",
      "99999999999999999999", "\xC2\xB2",
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting ? "\"" + *setting + "\"" : "unset");
    if (!canListenOn(9990)) GTEST_SKIP() << "port 9990 is in use";
    RelayProcess relay(setting ? portSetting(*setting) : Environment{});
    if (!relay.waitForListening() && relay.stderrText().find("in use") != std::string::npos) {
      GTEST_SKIP() << "port 9990 was taken meanwhile: " << relay.stderrText();
    }
    expectServesOn(relay, 9990);
  }
}

TEST(StartUp, PortSettingsThatReadAsWholeNumbers) {
  const auto withPort = [](const char* format, std::uint16_t port) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, port, port);
    return std::string(buf);
  };
  const char* formats[] = {"%u", "+%u", " %u ", "\t%u\n", "000%u", "0x%x", "0X%X"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    // The setting names a port, so the relay cannot be told port 0: started again on another
    // port when a process took the one picked first.
    std::unique_ptr<RelayProcess> relay;
    const auto ports = test::startOnFreePorts(
        1,
        [&](const std::vector<std::uint16_t>& candidates) {
          relay = std::make_unique<RelayProcess>(portSetting(withPort(format, candidates[0])));
          return relay->pid();
        },
        [&] { relay.reset(); });
    expectServesOn(*relay, ports[0]);
  }
}

TEST(StartUp, HighestPort) {
  if (!canListenOn(65535)) GTEST_SKIP() << "port 65535 is in use";
  RelayProcess relay(portSetting("65535"));
  if (!relay.waitForListening() && relay.stderrText().find("in use") != std::string::npos) {
    GTEST_SKIP() << "port 65535 was taken meanwhile: " << relay.stderrText();
  }
  expectServesOn(relay, 65535);
}

TEST(StartUp, PortZeroListensOnAPortTheSystemPicks) {
  RelayProcess relay(portSetting("0"));
  const auto port = relay.waitForListening();
  ASSERT_TRUE(port) << relay.stdoutText() << relay.stderrText();
  EXPECT_NE(*port, 0);
  expectServesOn(relay, *port);
}

TEST(StartUp, CommandLineArgumentsChangeNothing) {
  RelayProcess relay(portSetting("0"),
                     {"--help", "-p", "1", "VRX_MESSAGE_PROXY_LISTEN_PORT=1", "--version"});
  const auto port = relay.waitForListening();
  ASSERT_TRUE(port) << relay.stdoutText() << relay.stderrText();
  EXPECT_NE(*port, 1);
  expectServesOn(relay, *port);
}

// A listening socket on 0.0.0.0:port that the test holds.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

void expectFailedStart(RelayProcess& relay) {
  const auto status = relay.waitForExit();
  ASSERT_TRUE(status) << "still running; stdout: " << relay.stdoutText();
  EXPECT_NE(*status, 0);
  EXPECT_LT(*status, 128) << "ended by a signal";
  EXPECT_NE(relay.stderrText(), "");
  EXPECT_EQ(relay.stdoutText().find("Proxy listening"), std::string::npos) << relay.stdoutText();
}

TEST(StartUp, PortThatCannotBeBoundEndsTheProcess) {
  const HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string settings[] = {"65536", "-1", "99999", "0x10000", std::to_string(held.port())};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting);
    RelayProcess relay(portSetting(setting));
    expectFailedStart(relay);
  }
}

// What could not be bound and why, in one line, with nothing of the libraries' insides.
TEST(StartUp, ABindFailureIsReportedInOnePlainLine) {
  const HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string heldPort = std::to_string(held.port());
  const struct {
    std::string setting;
    std::string report;
  } cases[] = {
      {heldPort,
       "notification-relay: cannot listen on 0.0.0.0:" + heldPort + ": Address already in use\n"},
      {"70000",
       "notification-relay: cannot listen on 0.0.0.0:70000: Port 70000 is outside 0 to "
       "65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    RelayProcess relay(portSetting(c.setting));
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_EQ(relay.stderrText(), c.report);
  }
}

TEST(StartUp, SecondRelayOnTheSamePortEndsAndTheFirstGoesOn) {
  const auto first = RelayProcess::listening();
  RelayProcess second(portSetting(std::to_string(first->port())));
  expectFailedStart(second);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(sendAndRead(first->port(), requestText("GET", "/still-there")).status, 404);
}

}  // namespace
}  // namespace relay::e2e
