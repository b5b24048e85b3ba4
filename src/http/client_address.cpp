#include "http/client_address.hpp"

#include <string_view>

#include "core/ascii_case.hpp"

namespace relay {
namespace {

// An IPv6 address with an IPv4 tail and a zone: 45 characters, "%" and an interface name of 15.
constexpr std::size_t kLongestAddressText = 64;

}  // namespace

std::string peerAddressText(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

std::optional<std::string> lastForwardedHop(const Headers& headers) {
  const auto& fields = headers.fields();
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (!equalsIgnoreCase(field->first, "x-forwarded-for")) continue;
    std::string_view hop = field->second;
    const auto comma = hop.rfind(',');
    if (comma != std::string_view::npos) hop.remove_prefix(comma + 1);
    const auto first = hop.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    hop = hop.substr(first, hop.find_last_not_of(" \t") - first + 1);
    // The address reader stops at a NUL; text longer than any address with its zone is none.
    if (hop.size() > kLongestAddressText || hop.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(hop), error);
    if (error) return std::nullopt;
    return peerAddressText(address);
  }
  return std::nullopt;
}

std::string clientAddressOf(const HandlerRequest& request) {
  if (request.forwardedClient) return *request.forwardedClient;
  return request.connection ? request.connection->remoteAddress : std::string();
}

}  // namespace relay
