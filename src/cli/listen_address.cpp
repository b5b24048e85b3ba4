#include "cli/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace relay {

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  const auto [rest, ec] = std::from_chars(portText.data(), end, port);
  if (portText.empty() || ec != std::errc() || rest != end || port > 65535) return std::nullopt;
  return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

}  // namespace relay
