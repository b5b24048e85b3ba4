#include "agent/exposure_warning.hpp"

#include <boost/asio/ip/address.hpp>

namespace relay {

bool loopbackOnly(std::string_view host) {
  if (host == "localhost") return true;
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(bare, error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

std::optional<std::string> exposureWarning(std::string_view host, std::uint16_t port,
                                           bool checksSignatures, bool allowList) {
  if (checksSignatures || allowList || loopbackOnly(host)) return std::nullopt;
  return "Listening on " + std::string(host) + " port " + std::to_string(port) +
         " with neither --secret-file nor --allow-from: anyone who reaches this port can show a "
         "notification here (and run --exec); give the relay's signing secrets with "
         "--secret-file";
}

}  // namespace relay
