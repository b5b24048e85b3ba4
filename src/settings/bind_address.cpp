#include "settings/bind_address.hpp"

namespace relay {

std::optional<boost::asio::ip::address> bindAddressOf(std::string_view settingText) {
  const auto first = settingText.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view text =
      settingText.substr(first, settingText.find_last_not_of(" \t\n") - first + 1);
  // The system's reader stops at a NUL: "127.0.0.1\0junk" would read as 127.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

std::string urlHost(const boost::asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace relay
