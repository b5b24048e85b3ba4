/*
 * Checks how NetworkList reads a comma list of networks, bare addresses and the word public, which
 * addresses it contains, the errors it gives, which addresses isPublicAddress accepts, and the
 * canonical text it reads back. Each case parses its own list, and contains then answers for one
 * address.
 */
#include "core/network_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

using boost::asio::ip::make_address;

// IPv4-mapped IPv6 addresses and networks meet plain IPv4 in either direction, but an IPv4 network
// never contains an IPv6 address; spaces around entries are dropped.
TEST(NetworkList, ReadsEntriesAndMatchesAddresses) {
  const struct {
    const char* list;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.20.0.0/16", "10.20.255.1", true},
      {"10.20.0.0/16", "10.21.0.1", false},
      {" 192.0.2.10/32 , ::1/128 ", "192.0.2.10", true},
      {"192.0.2.10/32,::1/128", "192.0.2.11", false},
      {"192.0.2.10/32,::1/128", "::1", true},
      {"127.0.0.1", "127.0.0.1", true},  // a bare address is that address alone
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "::ffff:127.0.0.2", true},  // the form a dual-stack socket reports
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // a mapped network matches IPv4 too
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never match each other
      {"::/0", "2001:db8::1", true},
      {"fd00::/8", "fd12::1", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"public", "203.0.113.9", true},
      {"public", "127.0.0.1", false},
      {"public,127.0.0.1/32", "127.0.0.1", true},  // an explicit entry adds to "public"
  };
  for (const auto& c : cases) {
    const NetworkList list = NetworkList::parse(c.list, true);
    EXPECT_EQ(list.contains(make_address(c.address)), c.inside) << c.list << " ? " << c.address;
  }
}

// Each list must throw NetworkListError with a message containing the given words; an empty list
// or a trailing comma counts as an empty entry, and a network with host bits set is refused rather
// than masked.
TEST(NetworkList, RefusesMalformedLists) {
  const struct {
    const char* list;
    bool allowPublic;
    const char* says;
  } cases[] = {
      {"", true, "empty entry"},
      {"10.0.0.0/8,,::1", true, "empty entry"},
      {"10.0.0.0/8,", true, "empty entry"},
      {"10.0.0/8", true, "\"10.0.0/8\" is not an IP address"},
      {"example.org/32", true, "is not an IP address"},
      {"10.0.0.0/33", true, "prefix length from 0 to 32"},
      {"::/129", true, "prefix length from 0 to 128"},
      {"10.0.0.0/", true, "prefix length"},
      {"10.0.0.0/+8", true, "prefix length"},
      {"10.0.0.0/8x", true, "prefix length"},
      {"10.20.1.0/16", true, "bits set after its prefix"},
      {"fe80::1/10", true, "bits set after its prefix"},
      {"public", false, "\"public\" is not allowed"},
  };
  for (const auto& c : cases) {
    try {
      NetworkList::parse(c.list, c.allowPublic);
      ADD_FAILURE() << "accepted: " << c.list;
    } catch (const NetworkListError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << c.list << ": " << error.what();
    }
  }
}

// Loopback, private, link-local, shared, multicast, unspecified, broadcast and unique-local ranges
// are internal, and so are mapped and NAT64 forms of internal IPv4; addresses just outside a
// range's edges stay public, as do the documentation ranges.
TEST(NetworkList, PublicLeavesOutEveryInternalRange) {
  const struct {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"203.0.113.9", true},
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},  // cloud metadata
      {"100.64.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:203.0.113.9", true},
      {"64:ff9b::7f00:1", false},       // NAT64 of 127.0.0.1
      {"64:ff9b::a9fe:a9fe", false},    // NAT64 of 169.254.169.254
      {"64:ff9b::cb00:7109", true},     // NAT64 of 203.0.113.9
      {"64:ff9b:1::cb00:7109", false},  // local-use NAT64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPublicAddress(make_address(c.address)), c.isPublic) << c.address;
  }
}

// Spaces go, hex is lowercased, and a mapped network becomes its IPv4 form with 96 taken off the
// prefix, 104 giving 8; entries keep their order.
TEST(NetworkList, ReadsBackInCanonicalForm) {
  EXPECT_EQ(
      NetworkList::parse(" 10.20.0.0/16, ::FFFF:10.0.0.0/104,2001:DB8::/32,public", true).text(),
      "10.20.0.0/16,10.0.0.0/8,2001:db8::/32,public");
}

}  // namespace
}  // namespace relay
