// The delivery request against real peers started by the tests on loopback: nginx as a
// receiver (redirect, gzip, https with a private CA) and tinyproxy as the proxy that the
// environment's variables name. Each test is skipped when its program is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery/delivery_support.hpp"
#include "support/library_text.hpp"
#include "support/nginx_receiver.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;
using test::answerOf;
using test::describe;
namespace fs = std::filesystem;

bool installed(const char* path) {
  return ::access(path, X_OK) == 0;
}

using test::TempDir;

class PeerTest : public test::DeliveryFixture {};

const char* const kTinyproxy = "/usr/bin/tinyproxy";
using test::NginxReceiver;

TEST_F(PeerTest, NginxRedirectsGzipAndHttpsWithAPrivateCa) {
  if (!NginxReceiver::installed()) GTEST_SKIP() << "nginx or openssl missing";
  TempDir dir("relay-peers");
  NginxReceiver nginx(dir);
  ASSERT_TRUE(nginx.ready()) << dir.read("openssl.log") << dir.read("nginx.out")
                             << dir.read("error.log");
  DeliveryClient client(io);

  auto redirected = deliverOnce(client, nginx.http("/start"), R"({"n":1})");
  const auto* answer = answerOf(redirected);
  ASSERT_NE(answer, nullptr) << describe(redirected);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"from":"second"})");
  EXPECT_EQ(answer->headers.at("content-type"), "application/json");
  // nginx writes its access log line after the answer has gone out.
  std::string log = dir.read("access.log");
  for (int i = 0; i < 100 && log.find("GET /second") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = dir.read("access.log");
  }
  EXPECT_NE(log.find("\"POST /start HTTP/1.1\" 303"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /second HTTP/1.1\" 200"), std::string::npos) << log;

  auto zipped = deliverOnce(client, nginx.http("/zipped"), "{}");
  answer = answerOf(zipped);
  ASSERT_NE(answer, nullptr) << describe(zipped);
  EXPECT_EQ(answer->headers.count("content-encoding") ? answer->headers.at("content-encoding") : "",
            "gzip");
  EXPECT_EQ(answer->body, NginxReceiver::zippedJson());

  // The private CA is not in the system's trust store: the handshake fails, with the TLS
  // library's words as the failure's text (the same URL answers below once the CA is trusted).
  auto untrusted = deliverOnce(client, nginx.https("/x"), "{}");
  EXPECT_EQ(answerOf(untrusted), nullptr);
  EXPECT_TRUE(test::matchesWithCurlsWords(describe(untrusted), test::kCurlsWords));

  {
    DeliverySettings settings;
    settings.caFile = dir.file("ca.crt");
    DeliveryClient trusting(io, {}, settings);
    auto trusted = deliverOnce(trusting, nginx.https("/x"), "{}");
    answer = answerOf(trusted);
    ASSERT_NE(answer, nullptr) << describe(trusted);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"tls":true})");

    // Each delivery makes a full handshake: none resumes the TLS session of an earlier one,
    // though the receiver offers resumption.
    for (int i = 0; i < 2; ++i) {
      auto again = deliverOnce(trusting, nginx.https("/again"), "{}");
      EXPECT_NE(answerOf(again), nullptr) << describe(again);
    }
    std::string tlsLog = dir.read("tls.log");
    for (int i = 0;
         i < 100 && tlsLog.find("POST /again HTTP/1.1 reused=.\nPOST /again") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      tlsLog = dir.read("tls.log");
    }
    EXPECT_EQ(tlsLog,
              "POST /x HTTP/1.1 reused=.\nPOST /again HTTP/1.1 reused=.\n"
              "POST /again HTTP/1.1 reused=.\n");

    // Host verification stays on: the certificate names 127.0.0.1, not localhost.
    std::string byName = nginx.https("/x");
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");
    auto wrongName = deliverOnce(trusting, byName, "{}");
    EXPECT_EQ(answerOf(wrongName), nullptr);
    EXPECT_TRUE(test::matchesWithCurlsWords(describe(wrongName), test::kCurlsWords));
  }
}

TEST_F(PeerTest, ProxyFromTheEnvironmentsVariablesCarriesTheDelivery) {
  if (!installed(kTinyproxy)) GTEST_SKIP() << "tinyproxy missing";
  TempDir dir("relay-peers");
  std::uint16_t proxyPort = 0;
  const auto proxy = test::ServerProcess::onFreePort(
      [&](std::uint16_t port) {
        dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                        "\n"
                                        "Listen 127.0.0.1\n"
                                        "Timeout 30\n"
                                        "LogFile \"" +
                                        dir.file("tinyproxy.log") +
                                        "\"\n"
                                        "LogLevel Info\n"
                                        "MaxClients 10\n"
                                        "Allow 127.0.0.1\n"
                                        "ViaProxyName \"relay-test-proxy\"\n");
        return std::vector<std::string>{kTinyproxy, "-d", "-c", dir.file("tinyproxy.conf")};
      },
      dir.file("tinyproxy.out"), proxyPort);

  std::mutex mutex;
  std::vector<std::string> vias;  // the via header of each request, empty when none
  test::ScriptedReceiver receiver([&](test::ReceiverConnection& c) {
    auto request = c.readRequest();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      vias.push_back(request->headers.count("via") ? request->headers.at("via") : "");
    }
    c.send(test::answerBytes(200, {}, "ok"));
  });
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
  const struct {
    const char* name;
    const char* variable;
    const char* noProxy;  // NO_PROXY, or nothing
    bool viaProxy;
    // The variable is set in this test's own process instead, and the client gets no settings.
    bool inThisProcess = false;
  } cases[] = {
      {"http_proxy", "http_proxy", nullptr, true},
      {"HTTP_PROXY alone", "HTTP_PROXY", nullptr, true},
      {"http_proxy with NO_PROXY for the receiver", "http_proxy", "127.0.0.1", false},
      {"HTTP_PROXY with NO_PROXY for the receiver", "HTTP_PROXY", "127.0.0.1", false},
      // Curl would take this one by itself; the client reads nothing the settings leave out.
      {"http_proxy of the process the client runs in", "http_proxy", nullptr, false, true},
  };
  for (const auto& c : cases) {
    const auto variables = [&](const char* name) -> const char* {
      if (c.inThisProcess) return nullptr;
      if (std::string_view(name) == c.variable) return proxyUrl.c_str();
      if (std::string_view(name) == "NO_PROXY") return c.noProxy;
      return nullptr;
    };
    DeliveryClient client(io, {}, deliverySettingsFrom(variables));
    std::optional<std::string> saved;
    if (c.inThisProcess) {
      if (const char* old = std::getenv(c.variable)) saved = old;
      ::setenv(c.variable, proxyUrl.c_str(), 1);
    }
    auto outcome = deliverOnce(client, receiver.url("/via"), "{}");
    if (c.inThisProcess) {
      if (saved) {
        ::setenv(c.variable, saved->c_str(), 1);
      } else {
        ::unsetenv(c.variable);
      }
    }
    const auto* answer = answerOf(outcome);
    ASSERT_NE(answer, nullptr) << c.name << ": " << describe(outcome);
    EXPECT_EQ(answer->body, "ok") << c.name;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(vias.empty()) << c.name;
    EXPECT_EQ(vias.back().find("relay-test-proxy") != std::string::npos, c.viaProxy)
        << c.name << ": via=" << vias.back();
    vias.clear();
  }
}

}  // namespace
}  // namespace relay
