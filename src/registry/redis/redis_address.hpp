// The address of the shared registry's Redis, read from the setting VRX_REGISTRY_URL:
// redis://[user:password@]host:port[/db].
//
// The user and the password may be percent-encoded (a password holding "@", ":" or "/" must be);
// an empty user means the password alone (Redis's default user). The host is a name, an IPv4
// address or an IPv6 address in brackets; the port is 1 to 65535; the database a whole number
// (0 when left out). Messages about a value never repeat it, so a password never reaches a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace relay {

struct RedisAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> password;
  std::int64_t db = 0;

  // The address for logs and messages, with the password written as "***".
  std::string maskedText() const;
};

// The address, or a message that says what is wrong with the text.
std::variant<RedisAddress, std::string> parseRedisAddress(std::string_view text);

}  // namespace relay
