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
#include "support/temp_dir.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;
using test::answerOf;
using test::describe;
namespace fs = std::filesystem;

extern "C" char** environ;

bool installed(const char* path) {
  return ::access(path, X_OK) == 0;
}

using test::TempDir;

// A program run in the foreground by the test, its output going to `logFile`; ended with
// SIGTERM (SIGKILL if it lingers) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts connections on the loopback port.
bool listening(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class PeerTest : public test::DeliveryFixture {};

const char* const kNginx = "/usr/sbin/nginx";
const char* const kOpenssl = "/usr/bin/openssl";
const char* const kTinyproxy = "/usr/bin/tinyproxy";

const std::string kZippedJson = R"({"zipped":")" + std::string(2000, 'z') + R"("})";

// nginx on two loopback ports: plain HTTP with a redirect and a gzip location, and https with
// a certificate for 127.0.0.1 from a CA made for the test.
class NginxReceiver {
 public:
  explicit NginxReceiver(const TempDir& dir)
      : httpPort_(test::freePort()), tlsPort_(test::freePort()) {
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1\n");
    std::string make =
        "cd '" + dir.path().string() + "' && (" + kOpenssl +
        " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
        " -out ca.crt -days 2 -subj '/CN=Relay Test CA' && " +
        kOpenssl +
        " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
        " -out server.csr -subj '/CN=127.0.0.1' && " +
        kOpenssl +
        " x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.crt)";
    certified_ = std::system((make + " > openssl.log 2>&1").c_str()) == 0;
    std::string d = dir.path().string();
    dir.write("nginx.conf", "pid " + d +
                                "/nginx.pid;\n"
                                "error_log " +
                                d +
                                "/error.log;\n"
                                "events { worker_connections 64; }\n"
                                "http {\n"
                                "  access_log " +
                                d +
                                "/access.log;\n"
                                "  client_body_temp_path " +
                                d +
                                "/body;\n"
                                "  proxy_temp_path " +
                                d +
                                "/proxy;\n"
                                "  fastcgi_temp_path " +
                                d +
                                "/fastcgi;\n"
                                "  uwsgi_temp_path " +
                                d +
                                "/uwsgi;\n"
                                "  scgi_temp_path " +
                                d +
                                "/scgi;\n"
                                "  default_type application/json;\n"
                                "  server {\n"
                                "    listen 127.0.0.1:" +
                                std::to_string(httpPort_) +
                                ";\n"
                                "    location = /start { return 303 /second; }\n"
                                "    location = /second { return 200 '{\"from\":\"second\"}'; }\n"
                                "    location = /zipped {\n"
                                "      gzip on; gzip_types application/json; gzip_min_length 1;\n"
                                "      return 200 '" +
                                kZippedJson +
                                "';\n"
                                "    }\n"
                                "  }\n"
                                "  server {\n"
                                "    listen 127.0.0.1:" +
                                std::to_string(tlsPort_) +
                                " ssl;\n"
                                "    ssl_certificate " +
                                d +
                                "/server.crt;\n"
                                "    ssl_certificate_key " +
                                d +
                                "/server.key;\n"
                                "    location / { return 200 '{\"tls\":true}'; }\n"
                                "  }\n"
                                "}\n");
    if (certified_) {
      child_ = std::make_unique<Child>(
          std::vector<std::string>{kNginx, "-p", d, "-c", dir.file("nginx.conf"), "-g",
                                   "daemon off; master_process off;"},
          dir.file("nginx.out"));
    }
  }

  bool ready() const {
    return certified_ && child_->started() && listening(httpPort_, 10s) && listening(tlsPort_, 10s);
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
  }
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
  }

 private:
  int httpPort_;
  int tlsPort_;
  bool certified_ = false;
  std::unique_ptr<Child> child_;
};

TEST_F(PeerTest, NginxRedirectsGzipAndHttpsWithAPrivateCa) {
  if (!installed(kNginx) || !installed(kOpenssl)) GTEST_SKIP() << "nginx or openssl missing";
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
  EXPECT_EQ(answer->body, kZippedJson);

  // The private CA is not in the system's trust store: the handshake fails with its own text.
  auto untrusted = deliverOnce(client, nginx.https("/x"), "{}");
  EXPECT_TRUE(describe(untrusted).starts_with("SSL certificate problem: ")) << describe(untrusted);

  {
    DeliverySettings settings;
    settings.caFile = dir.file("ca.crt");
    DeliveryClient trusting(io, {}, settings);
    auto trusted = deliverOnce(trusting, nginx.https("/x"), "{}");
    answer = answerOf(trusted);
    ASSERT_NE(answer, nullptr) << describe(trusted);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"tls":true})");

    // Host verification stays on: the certificate names 127.0.0.1, not localhost.
    std::string byName = nginx.https("/x");
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");
    auto wrongName = deliverOnce(trusting, byName, "{}");
    EXPECT_EQ(describe(wrongName),
              "SSL: no alternative certificate subject name matches target host name 'localhost'");
  }
}

TEST_F(PeerTest, ProxyFromTheEnvironmentsVariablesCarriesTheDelivery) {
  if (!installed(kTinyproxy)) GTEST_SKIP() << "tinyproxy missing";
  TempDir dir("relay-peers");
  int proxyPort = test::freePort();
  dir.write("tinyproxy.conf", "Port " + std::to_string(proxyPort) +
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
  Child proxy({kTinyproxy, "-d", "-c", dir.file("tinyproxy.conf")}, dir.file("tinyproxy.out"));
  ASSERT_TRUE(proxy.started() && listening(proxyPort, 10s))
      << dir.read("tinyproxy.out") << dir.read("tinyproxy.log");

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
