// The address that the relay's listeners bind (VRX_LISTEN_ADDRESS): the main port and the
// metrics port listen on the same address. The setting's text, without the white space around
// it, must be one IPv4 or IPv6 address in the forms the system's address reader takes ("0.0.0.0",
// "127.0.0.1", "::", "::1", "fe80::1%eth0"); a host name, an address with a port, an address in
// brackets or a network is refused, and the start stops. "::" takes IPv4 clients as well: the
// listeners turn IPV6_V6ONLY off whatever the system's default.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The address that `settingText` names; none when it names none.
std::optional<boost::asio::ip::address> bindAddressOf(std::string_view settingText);

// The host of `address` in a URL: the text of an IPv4 address, an IPv6 address in brackets
// ("[::1]"), as the listening lines show it.
std::string urlHost(const boost::asio::ip::address& address);

}  // namespace relay
