// The address of the client that sent a request, as the relay shows it ("client_ip" of the
// forwarded payload, the log records that name a client) and counts it (one sender's share of
// the bounds of work in flight).
//
// A peer's address is written as its text, except that an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, what a socket listening on :: reports for an IPv4 client) is written as the
// IPv4 address it carries: an IPv4 client looks the same whichever address the relay listens on.
//
// Behind a proxy every connection comes from the proxy. On a connection from a trusted proxy
// (ServerOptions::trustedProxies, VRX_TRUSTED_PROXIES) the client is the last hop of the request's
// X-Forwarded-For header: the right-most entry of the last such header line, without the white
// space around it, which the nearest proxy appended. It counts only when it is one IPv4 or IPv6
// address (no port, no brackets, no name), and is then written as a peer's address is;
// otherwise the header is ignored and the client is the connection's remote address. From any
// other peer the header is never read.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

#include "http/request.hpp"

namespace relay {

// The text of a peer's `address`, IPv4-mapped addresses written as IPv4.
std::string peerAddressText(const boost::asio::ip::address& address);

// The last hop of X-Forwarded-For in `headers`, written as a peer's address; none when there is
// no such header or its last hop is not an IP address.
std::optional<std::string> lastForwardedHop(const Headers& headers);

// The client of `request`: its forwarded client when it has one, else its connection's remote
// address; empty without either.
std::string clientAddressOf(const HandlerRequest& request);

}  // namespace relay
