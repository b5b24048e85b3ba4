// The HOST:PORT of a listening flag: HOST a dotted IPv4 address (the servers listen on IPv4),
// PORT a whole number from 0 to 65535 (0 lets the system choose).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace relay
