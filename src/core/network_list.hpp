// A list of IP networks, as the settings and flags that restrict peers and receivers write it:
// entries separated by commas, white space around an entry allowed, each one of
//   - a network in CIDR form, "10.20.0.0/16" or "fd00::/8" (the bits after the prefix must be
//     zero, so that a typo such as "10.20.1.0/16" is caught rather than widened);
//   - a bare address, "192.0.2.10" or "::1", meaning that address alone (/32 or /128);
//   - the word "public", where the caller allows it: every address that `isPublicAddress` accepts.
// An empty list, or an empty entry ("a,,b"), is an error.
//
// Matching treats an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries,
// so "127.0.0.0/8" covers ::ffff:127.0.0.1, the form a dual-stack socket reports.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// A network list that cannot be read; the text names the entry.
class NetworkListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// False for the addresses that no outside receiver has: loopback (127/8, ::1), private (10/8,
// 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), shared CGNAT space
// (100.64/10), multicast (224/4, ff00::/8), unspecified ("this network" 0/8, ::), and the
// IPv4-mapped (::ffff:0:0/96) and NAT64 (64:ff9b::/96 of a refused IPv4 address, and the
// local-use 64:ff9b:1::/48) forms of those. True for every other address.
bool isPublicAddress(const boost::asio::ip::address& address);

class NetworkList {
 public:
  // Raises NetworkListError for a malformed list; "public" is an error unless `allowPublic`.
  static NetworkList parse(std::string_view text, bool allowPublic);

  bool contains(const boost::asio::ip::address& address) const;

  // The list as it reads back in log records: the entries in their canonical forms.
  std::string text() const;

 private:
  struct Network {
    boost::asio::ip::address base;  // IPv4-mapped bases are stored as IPv4
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
  bool public_ = false;
};

}  // namespace relay
