// Requests of the project's programs to the relay (GET /health, POST /addClient, POST /notify):
// libcurl driven by the program's one io_context. Each request has its own connection, the
// program's own user-agent, content-type "application/json" on a POST, and an answer read whole
// up to a size bound. Proxies come from the environment as curl reads them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace relay {

struct RelayAnswer {
  int status = 0;
  std::string body;
  // The address of this end of the connection ("192.168.1.20"), as the relay saw it.
  std::string localIp;
};

// The relay could not be reached or its answer not read: "Connection refused (<url>)".
struct RelayFailure {
  std::string text;
};

using RelayReply = std::variant<RelayAnswer, RelayFailure>;

struct RelayClientLimits {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{0};  // the whole request; 0 waits as long as it takes
  std::size_t maxAnswerBytes = 64 * 1024 * 1024;
};

class RelayClient {
 public:
  // With `bearerToken`, every request carries "Authorization: Bearer <token>".
  RelayClient(boost::asio::io_context& io, std::string userAgent, RelayClientLimits limits = {},
              std::optional<std::string> bearerToken = std::nullopt);
  // Ends every request still running; their callers are never resumed.
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // A header line ("Name: value") that every later request carries.
  void addHeader(std::string line);

  boost::asio::awaitable<RelayReply> get(std::string url);
  boost::asio::awaitable<RelayReply> postJson(std::string url, std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
