// nginx as a receiver on two loopback ports picked free (support/ports.hpp): plain HTTP with a
// redirect (POST /start answers 303 to GET /second, {"from":"second"}) and a gzip location
// (/zipped, zippedJson()), and https (any path: {"tls":true}) with a certificate for 127.0.0.1
// from a CA made for the test, whose certificate is <dir>/ca.crt. The configuration, the logs
// (access.log, error.log, nginx.out) and openssl.log are in that directory too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::test {

// Makes, in `dir`, a CA made for the test (ca.crt, ca.key) and a certificate for the address
// 127.0.0.1 that it signed (server.crt, server.key), with openssl's output in openssl.log; gives
// whether openssl succeeded.
bool makeTestCertificates(const TempDir& dir);

class NginxReceiver {
 public:
  // Whether nginx and openssl are installed where Debian puts them.
  static bool installed();
  // The JSON text of /zipped.
  static const std::string& zippedJson();

  // Makes the certificates and starts nginx; ready() tells whether both worked.
  explicit NginxReceiver(const TempDir& dir);

  bool ready() const { return certified_ && child_ != nullptr; }
  // "http://127.0.0.1:<port><path>" and "https://127.0.0.1:<port><path>".
  std::string http(const std::string& path) const;
  std::string https(const std::string& path) const;
  std::uint16_t tlsPort() const { return tlsPort_; }

 private:
  std::uint16_t httpPort_ = 0;
  std::uint16_t tlsPort_ = 0;
  bool certified_ = false;
  std::unique_ptr<ServerProcess> child_;
};

}  // namespace relay::test
