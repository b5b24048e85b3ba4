// What route handlers receive and give: the handler request, the answer, and the handler and
// middleware shapes. Kept free of Beast so that handlers and their tests compile quickly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/shared_body.hpp"

namespace relay {

// Header fields in the order received; names compare without regard to letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Room for `count` fields without growing.
  void reserve(std::size_t count) { fields_.reserve(count); }
  // Replaces every field named `name` by one with `value`.
  void set(std::string_view name, std::string value);
  bool contains(std::string_view name) const;
  // The single-value view: every value of `name` joined by "," (no space), or none.
  std::optional<std::string> get(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct ConnectionInfo {
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  std::uint16_t localPort = 0;
};

// Request bodies larger than this are refused with 413.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;

// Raised by a body read when the body exceeds kMaxRequestBodyBytes.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge();
};

// Raised by a body read when the body's framing is broken (a malformed chunk): the client's fault.
// Its message is "Request body is malformed: <the parser's description>".
class MalformedBody : public std::runtime_error {
 public:
  explicit MalformedBody(std::string_view cause);
};

// Reads the whole request body (transfer coding removed). May be called once, while the handler
// runs; waits while the body arrives. Raises BodyTooLarge, MalformedBody, or an internal failure
// when the connection breaks.
using BodyReader = std::function<boost::asio::awaitable<std::string>()>;

struct HandlerRequest {
  std::string method;           // as received, letter case kept
  std::string path;             // encoded form
  std::string query;            // without "?"; empty when there is none
  Headers headers;              // every field except transfer-encoding
  std::string protocolVersion;  // "1.1"
  std::optional<ConnectionInfo> connection;
  // On a connection from a trusted proxy, the client that its X-Forwarded-For names, written as
  // a peer's address; none otherwise (http/client_address.hpp).
  std::optional<std::string> forwardedClient;
  BodyReader readBody;
};

struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body sent instead of `body`: texts that many answers share (a large report
  // kept between requests) are written from where they are, not copied into each answer.
  SharedBody sharedBody;
  // Close the connection after this answer (set when a request could not be read whole).
  bool closeConnection = false;
  // Held until the answer has been written: what its body's memory is charged to, for one.
  std::shared_ptr<const void> keep;
};

// An answer built from a text: the body and its content-length in bytes.
Answer textAnswer(int status, std::string body);

using Handler = std::function<boost::asio::awaitable<Answer>(const HandlerRequest&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace relay
