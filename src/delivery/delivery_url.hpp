// The URL of one delivery hop: checked with curl's URL parser and turned into the pieces the
// outgoing request needs.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace relay {

struct DeliveryUrl {
  std::string url;         // the URL as curl writes it back, without user name or password
  std::string hostHeader;  // host, plus ":port" only when the port is not the scheme's default
  std::string host;        // the host alone, an IPv6 address in brackets
  std::optional<boost::asio::ip::address> hostAddress;  // the host's address when it is one
};

// Why a URL cannot be delivered to; `text` is the failure text of the delivery.
struct UrlProblem {
  std::string text;
};

using DeliveryUrlCheck = std::variant<DeliveryUrl, UrlProblem>;

// The address of a URL host as curl writes it ("192.0.2.1", "[2001:db8::1]"); none for a name.
std::optional<boost::asio::ip::address> literalHostAddress(std::string_view host);

// Parses `text` as an absolute http or https URL with a host. A text that does not parse fails
// with the URL parser's own message; so does a text holding a NUL, which the parser would cut
// there (it refuses every other control character itself). Another scheme or a missing host fails
// with a message of its own.
DeliveryUrlCheck checkDeliveryUrl(std::string_view text);

// checkDeliveryUrl with the answers for recent URL texts kept, at most `kept` of them: every
// notification checks the same receiver URLs again, and curl's URL parser costs about a tenth of
// a delivery. One belongs to one delivery client.
class DeliveryUrlChecks {
 public:
  explicit DeliveryUrlChecks(std::size_t kept = 1024) : kept_(kept) {}

  // The same answer as checkDeliveryUrl(text), held here until the next call.
  const DeliveryUrlCheck& check(std::string_view text);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::size_t kept_;
  std::unordered_map<std::string, DeliveryUrlCheck, TextHash, std::equal_to<>> answers_;
};

}  // namespace relay
