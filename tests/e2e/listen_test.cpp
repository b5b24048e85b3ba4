// The listening address and the proxies trusted for X-Forwarded-For, against the real binary:
// where the relay listens (IPv4, IPv6, both), which values stop its start, and which client a
// forwarded payload names.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using test::answerBytes;
using test::ReceiverConnection;
using test::ScriptedReceiver;

// A receiver that answers each payload with the payload itself, so the relay's reply shows what
// the receiver got. One request per connection: no kept connection waits on the script.
class EchoReceiver {
 public:
  EchoReceiver()
      : server_([](ReceiverConnection& c) {
          if (auto request = c.readRequest()) {
            c.send(answerBytes(200, {"content-type: application/json", "connection: close"},
                               request->body));
          }
          c.close();
        }) {}
  std::string port() const { return std::to_string(server_.port()); }

 private:
  ScriptedReceiver server_;
};

// One request to `destination`:port from `source` (none: the system's choice), with `headers`.
HttpAnswer sendFrom(const char* source, const char* destination, std::uint16_t port,
                    std::string_view method, std::string_view path, std::string_view body = {},
                    HeaderList headers = {}) {
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  RawConnection connection(port, 10s, source, destination);
  connection.send(requestText(method, path, body, headers));
  return connection.readAnswer();
}

// Whether something answers HTTP at `destination`:port; false when the connection is refused.
bool answersAt(const char* destination, std::uint16_t port) {
  try {
    return sendFrom(nullptr, destination, port, "GET", "/probe").status == 404;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    return false;
  }
}

// "client_ip" of the payload that the one receiver got, as the relay's reply echoes it: its text,
// or "null".
std::string clientIpIn(const HttpAnswer& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  const boost::json::value records = boost::json::parse(reply.body);
  const auto& record = records.as_array().at(0).as_object();
  const auto& ip = record.at("forwarded_to_returned").at("meta").at("client_ip");
  return ip.is_string() ? std::string(ip.as_string()) : "null";
}

Environment listenOn(const std::string& address, Environment more = {}) {
  more.emplace_back("VRX_MESSAGE_PROXY_LISTEN_PORT", "0");
  more.emplace_back("VRX_LISTEN_ADDRESS", address);
  return more;
}

const std::string kNotification = R"({"title":"t","body":"b"})";

// Each address: the host of the listening line, the addresses that reach the relay (and are then
// its client_ip: an IPv4 client of a socket on :: is shown as IPv4, not as ::ffff:127.0.0.1), and
// those that are refused.
TEST(ListenAddress, EachAddressServesItsOwnClientsOnly) {
  const struct {
    std::string setting;
    std::string host;
    std::vector<const char*> reach;
    std::vector<const char*> refused;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
      {"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"::1", "[::1]", {"::1"}, {"127.0.0.1"}},
      {"::", "[::]", {"::1", "127.0.0.1", "127.0.0.2"}, {}},
      {" 0:0:0:0:0:0:0:1\t", "[::1]", {"::1"}, {"127.0.0.1"}},
  };
  EchoReceiver receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE("VRX_LISTEN_ADDRESS=\"" + c.setting + "\"");
    const auto relay = RelayProcess::listening(listenOn(c.setting));
    const std::uint16_t port = relay->port();
    const std::string line = "Proxy listening on http://" + c.host + ":" + std::to_string(port);
    EXPECT_TRUE(relay->waitForStdout(line)) << relay->stdoutText();
    EXPECT_EQ(relay->stderrText(), "");
    ASSERT_EQ(sendFrom(nullptr, c.reach[0], port, "POST", "/addClient",
                       registrationBody("127.0.0.1", receiver.port(), "/echo"))
                  .status,
              200);
    for (const char* client : c.reach) {
      SCOPED_TRACE(client);
      EXPECT_TRUE(answersAt(client, port));
      EXPECT_EQ(clientIpIn(sendFrom(client, client, port, "POST", "/notify", kNotification)),
                client);
    }
    for (const char* elsewhere : c.refused) {
      SCOPED_TRACE(elsewhere);
      EXPECT_FALSE(answersAt(elsewhere, port));
    }
  }
}

// Nothing listens, nothing is logged on standard output, and one line on standard error says
// which setting is wrong.
TEST(ListenAddress, AValueThatIsNoAddressStopsTheStart) {
  const auto addressReport = [](const std::string& value) {
    return "notification-relay: VRX_LISTEN_ADDRESS \"" + value +
           "\" is not an IPv4 or IPv6 address (no host name, port or brackets; the port is "
           "VRX_MESSAGE_PROXY_LISTEN_PORT)\n";
  };
  const struct {
    std::string name;
    std::string value;
    std::string report;
  } cases[] = {
      {"VRX_LISTEN_ADDRESS", "localhost", addressReport("localhost")},
      {"VRX_LISTEN_ADDRESS", "relay.example.org", addressReport("relay.example.org")},
      {"VRX_LISTEN_ADDRESS", "127.0.0.1:9990", addressReport("127.0.0.1:9990")},
      {"VRX_LISTEN_ADDRESS", "[::1]", addressReport("[::1]")},
      {"VRX_LISTEN_ADDRESS", "[::1]:9990", addressReport("[::1]:9990")},
      {"VRX_LISTEN_ADDRESS", "every interface", addressReport("every interface")},
      {"VRX_LISTEN_ADDRESS", "127.0.0.0/8", addressReport("127.0.0.0/8")},
      {"VRX_LISTEN_ADDRESS", "\x1b[2J", addressReport("\\u001b[2J")},
      {"VRX_TRUSTED_PROXIES", "127.0.0.1/33",
       "notification-relay: VRX_TRUSTED_PROXIES: \"127.0.0.1/33\" has no prefix length from 0 to "
       "32\n"},
      {"VRX_TRUSTED_PROXIES", "10.1.0.0/8",
       "notification-relay: VRX_TRUSTED_PROXIES: \"10.1.0.0/8\" has address bits set after its "
       "prefix\n"},
      {"VRX_TRUSTED_PROXIES", "public",
       "notification-relay: VRX_TRUSTED_PROXIES: \"public\" is not allowed in this network list\n"},
      {"VRX_TRUSTED_PROXIES", "127.0.0.1,,::1",
       "notification-relay: VRX_TRUSTED_PROXIES: an empty entry in the network list\n"},
      {"VRX_TRUSTED_PROXIES", "nginx.internal",
       "notification-relay: VRX_TRUSTED_PROXIES: \"nginx.internal\" is not an IP address or "
       "network\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=\"" + c.value + "\"");
    RelayProcess relay(Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {c.name, c.value}});
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_EQ(relay.stderrText(), c.report);
    EXPECT_EQ(relay.stdoutText(), "");
  }
}

// The metrics listener binds the main port's address.
TEST(ListenAddress, TheMetricsListenerListensThereToo) {
  std::unique_ptr<RelayProcess> relay;
  const auto ports = test::startOnFreePorts(
      1,
      [&](const std::vector<std::uint16_t>& candidates) {
        relay = std::make_unique<RelayProcess>(
            listenOn("::1", {{"VRX_METRICS_PORT", std::to_string(candidates[0])}}));
        return relay->pid();
      },
      [&] { relay.reset(); });
  ASSERT_TRUE(relay->waitForListening()) << relay->stdoutText() << relay->stderrText();
  EXPECT_TRUE(relay->waitForStdout("Metrics listening on http://[::1]:" + std::to_string(ports[0]) +
                                   "/metrics\n"));
  EXPECT_EQ(sendFrom(nullptr, "::1", ports[0], "GET", "/metrics").status, 200);
  EXPECT_FALSE(answersAt("127.0.0.1", ports[0]));
}

struct ForwardedCase {
  const char* source;                  // the peer that the relay sees
  std::vector<std::string> forwarded;  // the X-Forwarded-For lines sent, in order
  std::string clientIp;                // what the payload's meta names
};

// Registers `receiver`, the relay's one receiver.
void registerEcho(const RelayProcess& relay, const EchoReceiver& receiver) {
  ASSERT_EQ(
      postJson(relay.port(), "/addClient", registrationBody("127.0.0.1", receiver.port(), "/echo"))
          .status,
      200);
}

// Sends one notification per case to `destination`, each with its X-Forwarded-For lines, and
// compares the client_ip that the payload of the relay's one receiver carried.
void expectClients(const RelayProcess& relay, const char* destination,
                   const std::vector<ForwardedCase>& cases) {
  for (const ForwardedCase& c : cases) {
    std::string trace = std::string("from ") + c.source;
    HeaderList headers;
    for (const std::string& line : c.forwarded) {
      headers.emplace_back("X-Forwarded-For", line);
      trace += ", X-Forwarded-For: " + line;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(clientIpIn(sendFrom(c.source, destination, relay.port(), "POST", "/notify",
                                  kNotification, headers)),
              c.clientIp);
  }
}

// Only 127.0.0.2 is trusted: what it forwards names the client, what 127.0.0.1 sends is ignored.
TEST(ForwardedFor, TheLastHopFromATrustedPeerAndNothingFromAnother) {
  const auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_TRUSTED_PROXIES", "10.9.0.0/16, 127.0.0.2"}});
  EXPECT_TRUE(relay->waitForStdout(
      "Trusting X-Forwarded-For from 10.9.0.0/16,127.0.0.2/32 (VRX_TRUSTED_PROXIES): its last hop "
      "is the client's address\n"));
  const EchoReceiver receiver;
  registerEcho(*relay, receiver);
  expectClients(*relay, "127.0.0.1",
                {
                    {"127.0.0.2", {}, "127.0.0.2"},
                    {"127.0.0.2", {"203.0.113.7"}, "203.0.113.7"},
                    {"127.0.0.2", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
                    {"127.0.0.2", {"198.51.100.1", "203.0.113.9,  2001:DB8::5 "}, "2001:db8::5"},
                    {"127.0.0.2", {"::ffff:203.0.113.7"}, "203.0.113.7"},
                    // A last hop that is no address: the header is ignored.
                    {"127.0.0.2", {"203.0.113.7, unknown"}, "127.0.0.2"},
                    {"127.0.0.2", {"203.0.113.7:4711"}, "127.0.0.2"},
                    {"127.0.0.2", {"203.0.113.7", ""}, "127.0.0.2"},
                    {"127.0.0.2", {"<script>"}, "127.0.0.2"},
                    // An untrusted peer: never read.
                    {"127.0.0.1", {"203.0.113.7"}, "127.0.0.1"},
                    {"127.0.0.1", {"127.0.0.2"}, "127.0.0.1"},
                });
}

// A proxy keeps its connection to the relay for the requests of many clients: each request
// names its own.
TEST(ForwardedFor, EachRequestOfAKeptConnectionNamesItsOwnClient) {
  const auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_TRUSTED_PROXIES", "127.0.0.1/32"}});
  const EchoReceiver receiver;
  registerEcho(*relay, receiver);
  RawConnection proxy(relay->port());
  const char* clients[] = {"203.0.113.7", "198.51.100.1", nullptr, "2001:db8::5"};
  for (const char* client : clients) {
    SCOPED_TRACE(client ? client : "no header");
    HeaderList headers{{"content-type", "application/json"}};
    if (client) headers.emplace_back("X-Forwarded-For", client);
    proxy.send(requestText("POST", "/notify", kNotification, headers));
    EXPECT_EQ(clientIpIn(proxy.readAnswer()), client ? client : "127.0.0.1");
  }
}

// Without the setting the header is never read; on a dual-stack socket an IPv4 proxy is matched
// as the IPv4 address that it is, not as ::ffff:127.0.0.1.
TEST(ForwardedFor, IgnoredWithoutTheSettingAndMatchedAsIPv4OnADualStackSocket) {
  const EchoReceiver receiver;
  {
    SCOPED_TRACE("no VRX_TRUSTED_PROXIES");
    const auto relay = RelayProcess::listening();
    registerEcho(*relay, receiver);
    expectClients(*relay, "127.0.0.1", {{"127.0.0.1", {"203.0.113.7"}, "127.0.0.1"}});
    EXPECT_EQ(relay->stdoutText().find("Trusting"), std::string::npos);
  }
  {
    SCOPED_TRACE("on ::, trusting 127.0.0.1/32");
    const auto relay =
        RelayProcess::listening(listenOn("::", {{"VRX_TRUSTED_PROXIES", "127.0.0.1/32"}}));
    registerEcho(*relay, receiver);
    expectClients(*relay, "127.0.0.1",
                  {{"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
                   {"127.0.0.2", {"203.0.113.7"}, "127.0.0.2"}});
    expectClients(*relay, "::1", {{"::1", {"203.0.113.7"}, "::1"}});
  }
}

// Behind a trusted proxy each client has its own share of the bounds in flight: with a bound of 4,
// one client's fourth notification at a hanging receiver is refused, another client's goes on.
TEST(ForwardedFor, EachForwardedClientHasItsOwnShareOfTheBounds) {
  test::Gate gate;
  ScriptedReceiver hanging([&gate](ReceiverConnection& c) {
    if (c.readRequest() && gate.wait(60s)) {
      c.send(answerBytes(200, {"connection: close"}, ""));
    }
    c.close();
  });
  const auto relay = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                              {"VRX_TRUSTED_PROXIES", "127.0.0.1/32"},
                                              {"VRX_MAX_NOTIFICATIONS_IN_FLIGHT", "4"}});
  const std::uint16_t port = relay->port();
  ASSERT_EQ(postJson(port, "/addClient",
                     registrationBody("127.0.0.1", std::to_string(hanging.port()), "/hang"))
                .status,
            200);
  const auto notifyFor = [](const char* client) {
    return requestText("POST", "/notify", kNotification,
                       {{"content-type", "application/json"}, {"X-Forwarded-For", client}});
  };
  const auto deliveriesStarted = [&](std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      const std::string out = relay->stdoutText();
      std::size_t started = 0;
      for (auto at = out.find("Sending note to"); at != std::string::npos;
           at = out.find("Sending note to", at + 1)) {
        ++started;
      }
      if (started >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, 60s));
    held.back()->send(notifyFor("203.0.113.7"));
  }
  ASSERT_TRUE(deliveriesStarted(3)) << relay->stdoutText();
  const HttpAnswer refused = sendAndRead(port, notifyFor("203.0.113.7"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("at most 3 notifications at once for one sender"), std::string::npos)
      << refused.body;

  RawConnection other(port, 60s);
  other.send(notifyFor("198.51.100.1"));
  EXPECT_TRUE(deliveriesStarted(4)) << relay->stdoutText();
  gate.open();
  EXPECT_EQ(other.readAnswer().status, 200);
  for (auto& h : held) EXPECT_EQ(h->readAnswer().status, 200);
}

}  // namespace
}  // namespace relay::e2e
