// The HOST:PORT of a listening flag. HOST is a dotted IPv4 address, an IPv6 address in brackets
// ("[::1]"), "localhost" (the IPv4 loopback 127.0.0.1) or nothing (":8080": every IPv4 address,
// 0.0.0.0); PORT a whole number from 0 to 65535 (0 lets the system choose).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct ListenAddress {
  std::string host;  // the address to bind, without brackets: "0.0.0.0", "::1"
  std::uint16_t port = 0;
};

std::optional<ListenAddress> parseListenAddress(std::string_view text);

// The address as the host of a URL: an IPv6 address in brackets, any other as it is.
std::string urlHost(std::string_view address);

// Whether the address stands for every address of the host ("0.0.0.0", "::").
bool isAnyAddress(std::string_view address);

}  // namespace relay
