// The URL of one delivery hop: checked with curl's URL parser and turned into the pieces the
// outgoing request needs.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace relay {

struct DeliveryTarget {
  std::string url;         // the URL as curl writes it back, without user name or password
  std::string hostHeader;  // host, plus ":port" only when the port is not the scheme's default
};

// Why a URL cannot be delivered to; `text` is the failure text of the delivery.
struct UrlProblem {
  std::string text;
};

// Parses `text` as an absolute http or https URL with a host. A text that does not parse fails
// with the URL parser's own message; another scheme or a missing host fails with a message of
// its own.
std::variant<DeliveryTarget, UrlProblem> checkDeliveryUrl(std::string_view text);

}  // namespace relay
