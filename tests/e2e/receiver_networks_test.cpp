// Where the relay may deliver, against the real binary: registrations of literal addresses
// outside the receiver networks refused, deliveries checked on the address they connect to (a
// literal address, a name, a redirect), a refused address failing at once rather than after the
// 30-second wait, and a list that does not read stopping the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/scripted_receiver.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A port on `address` that completes connections and never answers them: a delivery that reached
// it would wait its whole 30 seconds. Whether anything connected is seen in its queue.
class SilentPort {
 public:
  explicit SilentPort(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in.sin_addr);
    socklen_t length = sizeof in;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
      ADD_FAILURE() << "cannot listen on " << address;
    }
    port_ = ntohs(in.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }
  // Whether a connection waits in the queue.
  bool reached() const {
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Record {
  std::string forwardedTo;
  bool ok = false;
  std::string detail;
};

std::vector<Record> recordsOf(const HttpAnswer& answer) {
  std::vector<Record> records;
  const boost::json::value parsed = boost::json::parse(answer.body);
  for (const auto& item : parsed.as_array()) {
    const auto& object = item.as_object();
    Record record;
    record.forwardedTo = object.at("forwarded_to").as_string().c_str();
    record.ok = object.at("ok").as_bool();
    if (const auto* detail = object.if_contains("detail")) {
      record.detail = detail->as_string().c_str();
    }
    records.push_back(record);
  }
  return records;
}

constexpr const char* kPolicyText = "outside the receiver networks of this relay";

class ReceiverNetworks : public ::testing::Test {
 protected:
  void start(const std::string& networks) {
    relay_ = RelayProcess::listening(
        {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_RECEIVER_NETWORKS", networks}});
  }

  HttpAnswer registerAt(std::string_view ip, int port, std::string_view endpoint) {
    return postJson(relay_->port(), "/addClient",
                    registrationBody(ip, std::to_string(port), endpoint));
  }

  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(ReceiverNetworks, RegistrationRefusesLiteralAddressesOutside) {
  start("127.0.0.1/32");
  const struct {
    const char* ip;
    int status;
  } cases[] = {
      {"127.0.0.1", 200}, {"127.1", 200},  // the URL parser's reading of it is 127.0.0.1
      {"localhost", 200},  // a name: its address is checked where each delivery connects
      {"127.0.0.2", 403}, {"0x7f.0.0.2", 403},  // 127.0.0.2 in another spelling
      {"10.1.2.3", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const HttpAnswer answer = registerAt(c.ip, 9, "/r");
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (c.status == 403) {
      EXPECT_NE(answer.body.find(kPolicyText), std::string::npos) << answer.body;
    }
  }
  const HttpAnswer health = sendAndRead(relay_->port(), requestText("GET", "/health"));
  const boost::json::value report = boost::json::parse(health.body);
  EXPECT_EQ(report.at("forward_to").as_object().size(), 3U)
      << health.body;  // the three allowed, none refused
  EXPECT_TRUE(relay_->waitForStdout("Refused client http://127.0.0.2:9/r: address 127.0.0.2 is "));
}

// Deliveries from a relay that may deliver to 127.0.0.1 alone: an allowed receiver, a redirect
// from it into 127.0.0.2, and a name kept from before the policy's address check (localhost
// resolves to 127.0.0.1 and ::1: curl tries both, the guard lets 127.0.0.1 through).
TEST_F(ReceiverNetworks, DeliveriesAreCheckedWhereTheyConnect) {
  start("127.0.0.1/32");
  SilentPort silent("127.0.0.2");
  const std::string hidden = "http://127.0.0.2:" + std::to_string(silent.port()) + "/inside";
  test::ScriptedReceiver receiver([&](test::ReceiverConnection& c) {
    if (auto request = c.readRequest()) {
      if (request->requestLine.starts_with("POST /jump ")) {
        c.send(test::answerBytes(303, {"location: " + hidden}, ""));
      } else {
        c.send(test::answerBytes(200, {"content-type: application/json"}, "{}"));
      }
    }
  });
  ASSERT_EQ(registerAt("127.0.0.1", receiver.port(), "/fine").status, 200);
  ASSERT_EQ(registerAt("127.0.0.1", receiver.port(), "/jump").status, 200);
  ASSERT_EQ(registerAt("localhost", receiver.port(), "/named").status, 200);

  const auto began = SteadyClock::now();
  const HttpAnswer answer = sendAndRead(relay_->port(), notifyRequest());
  const auto took = SteadyClock::now() - began;
  ASSERT_EQ(answer.status, 200) << answer.raw;
  const std::vector<Record> records = recordsOf(answer);
  ASSERT_EQ(records.size(), 3U) << answer.body;
  EXPECT_TRUE(records[0].ok) << records[0].detail;
  EXPECT_FALSE(records[1].ok);
  EXPECT_TRUE(records[1].detail.starts_with("Forward failed: ")) << answer.body;
  EXPECT_NE(records[1].detail.find("address 127.0.0.2 is " + std::string(kPolicyText)),
            std::string::npos)
      << records[1].detail;
  EXPECT_NE(records[1].detail.find("uri=" + hidden), std::string::npos) << records[1].detail;
  EXPECT_TRUE(records[2].ok) << records[2].detail;
  EXPECT_LT(took, 10s);  // far from the 30 s a reached silent port costs
  EXPECT_FALSE(silent.reached());
}

// Under "public" no loopback address may be a receiver: a literal one is refused at registration;
// a name that resolves to loopback is refused where it connects, at once, for every address it
// has.
TEST_F(ReceiverNetworks, PublicRefusesNamesThatResolveInside) {
  start("public");
  SilentPort silent("127.0.0.1");
  EXPECT_EQ(registerAt("127.0.0.1", silent.port(), "/").status, 403);
  ASSERT_EQ(registerAt("localhost", silent.port(), "/named").status, 200);

  const auto began = SteadyClock::now();
  const HttpAnswer answer = sendAndRead(relay_->port(), notifyRequest());
  const auto took = SteadyClock::now() - began;
  const std::vector<Record> records = recordsOf(answer);
  ASSERT_EQ(records.size(), 1U) << answer.body;
  EXPECT_FALSE(records[0].ok);
  EXPECT_TRUE(records[0].detail.starts_with("Forward failed: DeliveryError with address "))
      << records[0].detail;
  EXPECT_NE(records[0].detail.find(kPolicyText), std::string::npos) << records[0].detail;
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(silent.reached());
}

// Through a proxy the proxy connects: the relay lets its own connection to the proxy through and
// leaves names to it, while a host that no_proxy exempts is reached directly and checked.
TEST_F(ReceiverNetworks, ThroughAProxyTheProxyConnects) {
  const char* const tinyproxy = "/usr/bin/tinyproxy";
  if (::access(tinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy missing";
  test::TempDir dir;
  std::uint16_t proxyPort = 0;
  const auto proxy = test::ServerProcess::onFreePort(
      [&](std::uint16_t port) {
        std::ofstream(dir.file("tinyproxy.conf"))
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
            << dir.file("tinyproxy.log") << "\"\nMaxClients 10\nAllow 127.0.0.1\n";
        return std::vector<std::string>{tinyproxy, "-d", "-c", dir.file("tinyproxy.conf")};
      },
      dir.file("tinyproxy.out"), proxyPort);
  test::CountingReceiver receiver;
  const struct {
    const char* noProxy;
    bool delivered;
  } cases[] = {
      {"", true},            // localhost through the proxy: the proxy resolves and connects
      {"localhost", false},  // reached directly: the relay itself connects to loopback
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("no_proxy=") + c.noProxy);
    relay_ =
        RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                 {"VRX_RECEIVER_NETWORKS", "192.0.2.0/24"},
                                 {"http_proxy", "http://127.0.0.1:" + std::to_string(proxyPort)},
                                 {"no_proxy", c.noProxy}});
    // A literal address is the relay's to check, proxy or not.
    EXPECT_EQ(registerAt("127.0.0.1", receiver.server.port(), "/literal").status, 403);
    ASSERT_EQ(registerAt("localhost", receiver.server.port(), "/named").status, 200);
    const int before = receiver.count();
    const std::vector<Record> records = recordsOf(sendAndRead(relay_->port(), notifyRequest()));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].ok, c.delivered) << records[0].detail;
    EXPECT_EQ(receiver.count() - before, c.delivered ? 1 : 0);
    if (!c.delivered) {
      EXPECT_NE(records[0].detail.find(kPolicyText), std::string::npos) << records[0].detail;
    }
  }
}

TEST(ReceiverNetworksSetting, AListThatDoesNotReadStopsTheStart) {
  const struct {
    const char* value;
    const char* says;
  } cases[] = {
      {"10.0.0.0/33", "\"10.0.0.0/33\" has no prefix length from 0 to 32"},
      {"10.20.1.0/16", "\"10.20.1.0/16\" has address bits set after its prefix"},
      {"example.org", "\"example.org\" is not an IP address or network"},
      {"127.0.0.1/32,", "an empty entry in the network list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RelayProcess relay(
        Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_RECEIVER_NETWORKS", c.value}});
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_NE(relay.stderrText().find(std::string("notification-relay: VRX_RECEIVER_NETWORKS: ") +
                                      c.says),
              std::string::npos)
        << relay.stderrText();
  }
}

}  // namespace
}  // namespace relay::e2e
