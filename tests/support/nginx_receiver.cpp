#include "support/nginx_receiver.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace relay::test {
namespace {

const char* const kNginx = "/usr/sbin/nginx";
const char* const kOpenssl = "/usr/bin/openssl";

void writeConfig(const TempDir& dir, std::uint16_t httpPort, std::uint16_t tlsPort) {
  const std::string d = dir.path().string();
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
                              "  log_format tls '$request reused=$ssl_session_reused';\n"
                              "  server {\n"
                              "    listen 127.0.0.1:" +
                              std::to_string(httpPort) +
                              ";\n"
                              "    location = /start { return 303 /second; }\n"
                              "    location = /second { return 200 '{\"from\":\"second\"}'; }\n"
                              "    location = /zipped {\n"
                              "      gzip on; gzip_types application/json; gzip_min_length 1;\n"
                              "      return 200 '" +
                              NginxReceiver::zippedJson() +
                              "';\n"
                              "    }\n"
                              "  }\n"
                              "  server {\n"
                              "    listen 127.0.0.1:" +
                              std::to_string(tlsPort) +
                              " ssl;\n"
                              "    ssl_certificate " +
                              d +
                              "/server.crt;\n"
                              "    ssl_certificate_key " +
                              d +
                              "/server.key;\n"
                              "    ssl_session_cache shared:receiver:1m;\n"
                              "    access_log " +
                              d +
                              "/tls.log tls;\n"
                              "    location / { return 200 '{\"tls\":true}'; }\n"
                              "  }\n"
                              "}\n");
}

}  // namespace

bool NginxReceiver::installed() {
  return ::access(kNginx, X_OK) == 0 && ::access(kOpenssl, X_OK) == 0;
}

const std::string& NginxReceiver::zippedJson() {
  static const std::string text = R"({"zipped":")" + std::string(2000, 'z') + R"("})";
  return text;
}

bool makeTestCertificates(const TempDir& dir) {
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
  return std::system((make + " > openssl.log 2>&1").c_str()) == 0;
}

NginxReceiver::NginxReceiver(const TempDir& dir) {
  certified_ = makeTestCertificates(dir);
  if (!certified_) return;
  try {
    std::vector<std::uint16_t> ports(2);
    child_ = ServerProcess::onFreePorts(
        [&](const std::vector<std::uint16_t>& candidates) {
          writeConfig(dir, candidates[0], candidates[1]);
          return std::vector<std::string>{kNginx,
                                          "-p",
                                          dir.path().string(),
                                          "-c",
                                          dir.file("nginx.conf"),
                                          "-g",
                                          "daemon off; master_process off;"};
        },
        dir.file("nginx.out"), ports);
    httpPort_ = ports[0];
    tlsPort_ = ports[1];
  } catch (const std::runtime_error&) {
    child_.reset();  // not ready: the test shows the logs
  }
}

std::string NginxReceiver::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxReceiver::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

}  // namespace relay::test
