// The fan-out against the real binary: scripted receivers on loopback get the notification, the
// sender gets one record per receiver, and the loop keeps serving while a receiver is slow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <mutex>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/library_text.hpp"
#include "support/nginx_receiver.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"
#include "support/server_process.hpp"

namespace relay::e2e {
namespace {

using test::answerBytes;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;

class Notify : public ::testing::Test {
 protected:
  void start(Environment env = anyPort()) {
    relay_ = RelayProcess::listening(std::move(env));
    port_ = relay_->port();
  }
  HttpAnswer post(std::string_view path, std::string_view body, HeaderList headers = {}) {
    return postJson(port_, path, body, std::move(headers));
  }
  void add(std::string_view port, std::string_view endpoint) {
    ASSERT_EQ(post("/addClient", registrationBody("127.0.0.1", port, endpoint)).status, 200);
  }
  // The log records' messages after the logger name, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string marker = "Korvalen IT: Korvalen Beaconhall/Proxy: ";
    for (const std::string& line : relay_->stdoutLines()) {
      if (auto at = line.find(marker); at != std::string::npos) {
        out.push_back(line.substr(at + marker.size()));
      }
    }
    return out;
  }

  std::unique_ptr<RelayProcess> relay_;
  std::uint16_t port_ = 0;
};

TEST_F(Notify, EmptyRegistryGivesEmptyArray) {
  start();
  const HttpAnswer a = post("/notify", R"({"title":"t","body":"b"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_TRUE(relay_->waitForStdout("] /notify\n"));
  const auto m = messages();
  EXPECT_EQ(std::vector<std::string>(m.begin() + 1, m.end()),
            std::vector<std::string>{"Removing stale items, if any..."});
}

TEST_F(Notify, ThreeReceiversInOrderWithEachRecordShape) {
  start();
  std::mutex mutex;
  std::vector<test::ReceivedRequest> received;
  ScriptedReceiver ok([&](ReceiverConnection& c) {
    auto r = c.readRequest();
    if (!r) return;
    {
      std::lock_guard lock(mutex);
      received.push_back(*r);
    }
    c.send(answerBytes(200, {"content-type: application/json"}, R"({"seen":true,"n":2.50})"));
  });
  ScriptedReceiver boom([&](ReceiverConnection& c) {
    if (c.readRequest()) c.send(answerBytes(500, {"content-type: text/plain"}, "boom"));
  });
  const test::RefusedPort refusedPort;
  const int refused = refusedPort.port();

  add(std::to_string(ok.port()), "/a");
  add(std::to_string(boom.port()), "/b");
  add(std::to_string(refused), "/c");
  add("abc", "/d");

  const HttpAnswer a = post("/notify", R"({"title":"T\u00e9","body":"b","priority":1})",
                            {{"User-Agent", "probe/1"}});
  EXPECT_EQ(a.status, 200);
  const std::string base = "http://127.0.0.1:";
  const std::string okUrl = base + std::to_string(ok.port()) + "/a";
  const std::string boomUrl = base + std::to_string(boom.port()) + "/b";
  const std::string refusedUrl = base + std::to_string(refused) + "/c";
  // The last record's detail is curl's URL parser's message after the relay's prefix.
  EXPECT_TRUE(test::matchesWithCurlsWords(
      a.body, "[{\"forwarded_to\":\"" + okUrl +
                  "\",\"ok\":true,\"forwarded_to_returned\":{\"seen\":true,\"n\":2.5}},"
                  "{\"forwarded_to\":\"" +
                  boomUrl +
                  "\",\"ok\":false,\"receiver_http\":500,\"detail\":\"boom\"},"
                  "{\"forwarded_to\":\"" +
                  refusedUrl +
                  "\",\"ok\":false,\"detail\":\"Forward failed: DeliveryError with Connection "
                  "refused, uri=" +
                  refusedUrl +
                  "\"},"
                  "{\"forwarded_to\":\"http://127.0.0.1:abc/d\",\"ok\":false,\"detail\":\"Forward "
                  "failed: {curl}\"}]"));

  ASSERT_EQ(received.size(), 1u);
  const test::ReceivedRequest& r = received[0];
  EXPECT_EQ(r.requestLine, "POST /a HTTP/1.1");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  const std::string prefix =
      "{\"title\":\"T\xC3\xA9\",\"body\":\"b\",\"app\":\"Proxy\",\"icon\":\"\",\"timeout_ms\":5000,"
      "\"meta\":{\"proxy_ts\":";
  EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"client_ip":"127.0.0.1","user_agent":"probe/1"}})")) << r.body;

  EXPECT_TRUE(relay_->waitForStdout("] /notify\n"));
  const auto m = messages();
  const std::vector<std::string> tail(m.end() - 7, m.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Removing stale items, if any...",
                      "Sending note to " + okUrl + " ...",
                      "Sent returned 200",
                      "Sending note to " + boomUrl + " ...",
                      "Sent returned 500",
                      "Sending note to " + refusedUrl + " ...",
                      "Sending note to http://127.0.0.1:abc/d ...",
                  }))
      << relay_->stdoutText();
}

// Registration takes any text, control characters included, but a delivery never goes to a URL
// other than the one its record names: curl would cut a URL at a NUL and send the request to the
// part before it, so such a URL gets a failed record and no request, like a URL with any other
// control character, which curl refuses itself. A NUL written as %00 is sent as named.
TEST_F(Notify, ReceiverUrlsWithControlCharactersAreSentAsNamedOrNotAtAll) {
  start();
  std::mutex mutex;
  std::vector<std::string> requestLines;
  ScriptedReceiver receiver([&](ReceiverConnection& c) {
    while (auto r = c.readRequest()) {
      {
        std::lock_guard lock(mutex);
        requestLines.push_back(r->requestLine);
      }
      c.send(answerBytes(200, {}, ""));
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
  using namespace std::string_literals;
  const struct {
    std::string json;      // the endpoint as the registration's JSON text writes it
    std::string endpoint;  // the same text as the relay reads it
    const char* sentAs;    // the request line's target; nullptr: nothing is sent
  } cases[] = {
      {R"(/a\u0000b)", "/a\0b"s, nullptr},
      {R"(/q?x=\u0000)", "/q?x=\0"s, nullptr},
      {R"(/c\u0001d)", "/c\x01"s + "d", nullptr},
      {"/e%00f", "/e%00f", "/e%00f"},
  };
  std::vector<std::string> expectedLines;
  for (const auto& c : cases) {
    add(std::to_string(receiver.port()), c.json);
    if (c.sentAs != nullptr) expectedLines.push_back("POST "s + c.sentAs + " HTTP/1.1");
  }
  const HttpAnswer a = post("/notify", R"({"title":"t","body":"b"})");
  ASSERT_EQ(a.status, 200);
  const boost::json::array records = boost::json::parse(a.body).as_array();
  ASSERT_EQ(records.size(), std::size(cases)) << a.body;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].json);
    const boost::json::object& record = records[i].as_object();
    EXPECT_EQ(record.at("forwarded_to").as_string(), base + cases[i].endpoint);
    EXPECT_EQ(record.at("ok").as_bool(), cases[i].sentAs != nullptr);
    if (cases[i].sentAs == nullptr) {
      EXPECT_TRUE(test::matchesWithCurlsWords(std::string(record.at("detail").as_string()),
                                              "Forward failed: {curl}"));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(requestLines, expectedLines);
}

TEST_F(Notify, StaleReceiversAreDroppedOnlyByAnAcceptedNotification) {
  Environment env = anyPort();
  env.emplace_back("VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", "-1");  // everything is stale
  start(env);
  add("1", "/x");
  EXPECT_EQ(post("/notify", R"({"title":1})").status, 422);
  EXPECT_NE(sendAndRead(port_, requestText("GET", "/health")).body.find("http://127.0.0.1:1/x"),
            std::string::npos);
  EXPECT_EQ(post("/notify", R"({"title":"t","body":"b"})").body, "[]");
  EXPECT_TRUE(relay_->waitForStdout("Removing stale client http://127.0.0.1:1/x\n"));
  EXPECT_EQ(sendAndRead(port_, requestText("GET", "/health")).body,
            R"({"ok":true,"stale_after_minutes":-1,"forward_to":{}})");
}

TEST_F(Notify, LoopServesOthersWhileAReceiverIsSlow) {
  start();
  Gate release;
  ScriptedReceiver slow([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    release.wait(20s);
    c.send(answerBytes(200, {}, ""));
  });
  add(std::to_string(slow.port()), "/slow");

  RawConnection sender(port_, 30s);
  sender.send(requestText("POST", "/notify", R"({"title":"t","body":"b"})"));
  // While the notification waits on the slow receiver, registrations and reports are answered.
  ASSERT_TRUE(relay_->waitForStdout("Sending note to"));
  const HttpAnswer reg = post("/addClient", registrationBody("127.0.0.1", "2", "/new"));
  EXPECT_EQ(reg.status, 200);
  const HttpAnswer report = sendAndRead(port_, requestText("GET", "/health"));
  EXPECT_NE(report.body.find("http://127.0.0.1:2/new"), std::string::npos);
  release.open();
  const HttpAnswer answer = sender.readAnswer();
  // The receiver registered meanwhile did not join this notification.
  EXPECT_EQ(answer.body, "[{\"forwarded_to\":\"http://127.0.0.1:" + std::to_string(slow.port()) +
                             "/slow\",\"ok\":true}]");
}

// Waits the real 30 seconds for a receiver that never answers.
TEST_F(Notify, SlowSilentReceiverTimesOutAfterThirtySeconds) {
  start();
  Gate done;
  ScriptedReceiver silent([&](ReceiverConnection& c) {
    c.readRequest();
    done.wait(60s);
  });
  add(std::to_string(silent.port()), "/silent");
  const auto started = std::chrono::steady_clock::now();
  RawConnection sender(port_, 60s);
  sender.send(requestText("POST", "/notify", R"({"title":"t","body":"b","timeout_ms":100})"));
  const HttpAnswer a = sender.readAnswer();
  const auto waited = std::chrono::steady_clock::now() - started;
  done.open();
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(a.body, "[{\"forwarded_to\":\"http://127.0.0.1:" + std::to_string(silent.port()) +
                        "/silent\",\"ok\":false,\"detail\":\"Forward failed: DeliveryTimeout after "
                        "0:00:30.000000: the delivery did not complete\"}]");
  EXPECT_EQ(relay_->stdoutText().find("Sent returned"), std::string::npos);
}

// SSL_CERT_FILE in the relay's own environment names the certificates it trusts: an https
// receiver whose certificate comes from a private CA is delivered to with it, and fails without.
TEST_F(Notify, HttpsReceiverTrustedThroughSslCertFileOfTheRelay) {
  if (!test::NginxReceiver::installed()) GTEST_SKIP() << "nginx or openssl missing";
  test::TempDir dir("relay-https");
  test::NginxReceiver nginx(dir);
  ASSERT_TRUE(nginx.ready()) << dir.read("openssl.log") << dir.read("nginx.out")
                             << dir.read("error.log");
  const std::string url = nginx.https("/tls");
  const std::string port = std::to_string(nginx.tlsPort());
  const auto notifyHttps = [&] {
    EXPECT_EQ(post("/addClient", registrationBody("127.0.0.1", port, "/tls", "https")).status, 200);
    return post("/notify", R"({"title":"t","body":"b"})");
  };

  Environment trusting = anyPort();
  trusting.emplace_back("SSL_CERT_FILE", dir.file("ca.crt"));
  start(trusting);
  HttpAnswer a = notifyHttps();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[{\"forwarded_to\":\"" + url +
                        "\",\"ok\":true,\"forwarded_to_returned\":{\"tls\":true}}]");

  // Without it the system's trust store is used, which does not hold the test's CA.
  Environment untrusting = anyPort();
  untrusting.emplace_back("SSL_CERT_FILE", "");
  start(untrusting);
  a = notifyHttps();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(test::matchesWithCurlsWords(
      a.body,
      "[{\"forwarded_to\":\"" + url + "\",\"ok\":false,\"detail\":\"Forward failed: {curl}\"}]"));
}

// The proxy variables of the relay's own environment, read once at start-up, carry its
// deliveries: tinyproxy marks what it carries with its via header.
TEST_F(Notify, ProxyVariablesOfTheRelayCarryItsDeliveries) {
  const char* const tinyproxy = "/usr/bin/tinyproxy";
  if (::access(tinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy missing";
  test::TempDir dir;
  std::uint16_t proxyPort = 0;
  const auto proxy = test::ServerProcess::onFreePort(
      [&](std::uint16_t port) {
        std::ofstream(dir.file("tinyproxy.conf"))
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
            << dir.file("tinyproxy.log") << "\"\nLogLevel Info\nMaxClients 10\nAllow 127.0.0.1\n"
            << "ViaProxyName \"relay-test-proxy\"\n";
        return std::vector<std::string>{tinyproxy, "-d", "-c", dir.file("tinyproxy.conf")};
      },
      dir.file("tinyproxy.out"), proxyPort);

  std::mutex mutex;
  std::vector<std::string> vias;  // the via header of each request, empty when none
  ScriptedReceiver receiver([&](ReceiverConnection& c) {
    auto r = c.readRequest();
    if (!r) return;
    {
      std::lock_guard lock(mutex);
      vias.push_back(r->headers.count("via") ? r->headers.at("via") : "");
    }
    c.send(answerBytes(200, {}, ""));
  });
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
  const struct {
    const char* name;
    Environment proxyVariables;
    bool viaProxy;
  } cases[] = {
      {"http_proxy", {{"http_proxy", proxyUrl}, {"no_proxy", ""}}, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxyUrl}, {"no_proxy", ""}}, true},
      {"http_proxy with no_proxy for the receiver",
       {{"http_proxy", proxyUrl}, {"no_proxy", "127.0.0.1"}},
       false},
  };
  for (const auto& c : cases) {
    Environment env = anyPort();
    env.insert(env.end(), c.proxyVariables.begin(), c.proxyVariables.end());
    start(env);
    add(std::to_string(receiver.port()), "/via");
    EXPECT_EQ(post("/notify", R"({"title":"t","body":"b"})").body,
              "[{\"forwarded_to\":\"http://127.0.0.1:" + std::to_string(receiver.port()) +
                  "/via\",\"ok\":true}]")
        << c.name;
    std::lock_guard lock(mutex);
    ASSERT_EQ(vias.size(), 1u) << c.name;
    EXPECT_EQ(vias.back().find("relay-test-proxy") != std::string::npos, c.viaProxy)
        << c.name << ": via=" << vias.back();
    vias.clear();
  }
}

}  // namespace
}  // namespace relay::e2e
