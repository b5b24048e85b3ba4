#include "cli/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace relay {
namespace {

bool isIpv4(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool isIpv6(const std::string& text) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  if (host.empty()) {
    host = "0.0.0.0";
  } else if (host == "localhost") {
    host = "127.0.0.1";
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!isIpv6(host)) return std::nullopt;
  } else if (!isIpv4(host)) {
    return std::nullopt;
  }
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  const auto [rest, ec] = std::from_chars(portText.data(), end, port);
  if (portText.empty() || ec != std::errc() || rest != end || port > 65535) return std::nullopt;
  return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

std::string urlHost(std::string_view address) {
  if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]";
  return std::string(address);
}

bool isAnyAddress(std::string_view address) {
  return address == "0.0.0.0" || address == "::";
}

}  // namespace relay
