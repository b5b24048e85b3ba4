// The README's TLS front, end to end: nginx with the configuration of docs/nginx-tls-front.conf
// (the file that the README shows) terminates TLS with a certificate from a CA made in the test,
// the real relay listens on 127.0.0.1 with the settings that the file names, and real curl sends
// over https. The receiver's payload must name curl's address, neither the proxy's nor one that
// the client forged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/nginx_receiver.hpp"
#include "support/scripted_receiver.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::e2e {
namespace {

using test::ReceiverConnection;
using test::ScriptedReceiver;

const char* const kNginx = "/usr/sbin/nginx";
const char* const kCurl = "/usr/bin/curl";
const char* const kFrontFile = "docs/nginx-tls-front.conf";

std::string readSource(const std::string& path) {
  std::ifstream in(std::string(RELAY_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with `from` replaced by `to`; `from` must occur exactly once, so that a change to the
// file that the test no longer fits fails here rather than testing something else.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "\"" << from << "\" is not in " << kFrontFile;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "\"" << from << "\" twice";
  return text.replace(at, from.size(), to);
}

// The relay's settings that the file's comment names: every NAME=value of its comment lines.
Environment settingsNamedIn(const std::string& front) {
  Environment env;
  static const std::regex setting("(VRX_[A-Z_]+)=([^ \n]+)");
  std::istringstream lines(front);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#")) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), setting);
         it != std::sregex_iterator(); ++it) {
      env.emplace_back((*it)[1], (*it)[2]);
    }
  }
  return env;
}

TEST(TlsFront, TheReadmeShowsTheFileThatTheTestRuns) {
  const std::string front = readSource(kFrontFile);
  std::string block;  // the file as an indented block of the README
  std::istringstream lines(front);
  for (std::string line; std::getline(lines, line);) {
    block += (line.empty() ? "" : "    ") + line + "\n";
  }
  const std::string readme = readSource("README.md");
  const auto section = readme.find("\n## Behind a TLS proxy\n");
  ASSERT_NE(section, std::string::npos);
  EXPECT_NE(readme.find("\n" + block, section), std::string::npos) << block;
  EXPECT_EQ(settingsNamedIn(front), (Environment{{"VRX_LISTEN_ADDRESS", "127.0.0.1"},
                                                 {"VRX_TRUSTED_PROXIES", "127.0.0.1/32"}}));
}

TEST(TlsFront, CurlOverHttpsThroughNginxAndTheRelaySeesTheClient) {
  if (::access(kNginx, X_OK) != 0 || ::access(kCurl, X_OK) != 0 ||
      !test::NginxReceiver::installed()) {
    GTEST_SKIP() << "nginx, openssl or curl missing";
  }
  const test::TempDir dir("relay-tls-front");
  ASSERT_TRUE(test::makeTestCertificates(dir)) << dir.read("openssl.log");

  // The receiver answers with the payload it got, so curl's output shows it.
  ScriptedReceiver receiver([](ReceiverConnection& c) {
    while (auto request = c.readRequest()) {
      c.send(test::answerBytes(200, {"content-type: application/json"}, request->body));
    }
  });
  const std::string front = readSource(kFrontFile);
  Environment env = settingsNamedIn(front);
  env.emplace_back("VRX_MESSAGE_PROXY_LISTEN_PORT", "0");
  const auto relay = RelayProcess::listening(env);
  ASSERT_TRUE(relay->waitForStdout("Proxy listening on http://127.0.0.1:"));
  ASSERT_EQ(postJson(relay->port(), "/addClient",
                     registrationBody("127.0.0.1", std::to_string(receiver.port()), "/echo"))
                .status,
            200);

  const std::string d = dir.path().string();
  std::uint16_t tlsPort = 0;
  const auto nginx = test::ServerProcess::onFreePort(
      [&](std::uint16_t port) {
        std::string server = replacedOnce(front, "listen 443 ssl;",
                                          "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
        server = replacedOnce(server, "server 127.0.0.1:9990;",
                              "server 127.0.0.1:" + std::to_string(relay->port()) + ";");
        server = replacedOnce(server, "/etc/ssl/certs/relay.example.org.pem", d + "/server.crt");
        server = replacedOnce(server, "/etc/ssl/private/relay.example.org.key", d + "/server.key");
        dir.write("front.conf", server);
        dir.write("nginx.conf",
                  "pid " + d + "/nginx.pid;\nerror_log " + d +
                      "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                      "  access_log " +
                      d + "/access.log;\n  client_body_temp_path " + d +
                      "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
                      "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
                      "/scgi;\n  include " + d + "/front.conf;\n}\n");
        return std::vector<std::string>{
            kNginx, "-p", d, "-c", dir.file("nginx.conf"), "-g", "daemon off; master_process off;"};
      },
      dir.file("nginx.out"), tlsPort);
  ASSERT_NE(tlsPort, 0) << dir.read("nginx.out") << dir.read("error.log");

  // From 127.0.0.2, so that the client differs from the proxy (127.0.0.1), with a forged hop of
  // its own that nginx keeps in front of the one it appends.
  const std::string url = "https://127.0.0.1:" + std::to_string(tlsPort) + "/notify";
  const std::string command = std::string(kCurl) + " --silent --show-error --cacert " + d +
                              "/ca.crt --interface 127.0.0.2 -H 'content-type: application/json'"
                              " -H 'X-Forwarded-For: 198.51.100.66' --data "
                              "'{\"title\":\"over TLS\",\"body\":\"b\"}' --output " +
                              d + "/reply.json " + url + " 2> " + d + "/curl.err";
  ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("curl.err") << dir.read("error.log");
  const std::string reply = dir.read("reply.json");
  const boost::json::value records = boost::json::parse(reply);
  ASSERT_EQ(records.as_array().size(), 1u) << reply;
  const auto& payload = records.as_array()[0].at("forwarded_to_returned");
  EXPECT_EQ(std::string(payload.at("title").as_string()), "over TLS") << reply;
  const auto& clientIp = payload.at("meta").at("client_ip");
  ASSERT_TRUE(clientIp.is_string()) << reply;
  EXPECT_EQ(std::string(clientIp.as_string()), "127.0.0.2") << reply;

  // Without the test CA, curl refuses the certificate: the test really runs over TLS.
  const std::string untrusted = std::string(kCurl) + " --silent --output /dev/null " + url +
                                " --data '{}' -H 'content-type: application/json'";
  EXPECT_NE(std::system(untrusted.c_str()), 0);
}

}  // namespace
}  // namespace relay::e2e
