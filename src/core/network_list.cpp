#include "core/network_list.hpp"

#include "core/file_lines.hpp"

#include <array>
#include <charconv>

namespace relay {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The IPv4 address that an IPv4-mapped IPv6 address carries, or the address as it is.
address unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Whether the first `prefix` bits of two byte strings of one length agree.
template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8U : prefix;
    const auto mask = static_cast<unsigned char>(0xFFU << (8U - bits));
    if ((a[i] & mask) != (b[i] & mask)) {
      return false;
    }
    prefix -= bits;
  }
  return true;
}

bool inNetwork(const address& a, const address& base, unsigned prefix) {
  if (a.is_v4() != base.is_v4()) {
    return false;
  }
  if (a.is_v4()) {
    return samePrefix(a.to_v4().to_bytes(), base.to_v4().to_bytes(), prefix);
  }
  return samePrefix(a.to_v6().to_bytes(), base.to_v6().to_bytes(), prefix);
}

// Whether every bit of `a` after the first `prefix` is zero.
template <std::size_t N>
bool hostBitsZero(const std::array<unsigned char, N>& bytes, unsigned prefix) {
  for (unsigned bit = prefix; bit < N * 8; ++bit) {
    if ((bytes[bit / 8] & (0x80U >> (bit % 8))) != 0) {
      return false;
    }
  }
  return true;
}

bool hostBitsZero(const address& a, unsigned prefix) {
  return a.is_v4() ? hostBitsZero(a.to_v4().to_bytes(), prefix)
                   : hostBitsZero(a.to_v6().to_bytes(), prefix);
}

struct Range {
  const char* base;
  unsigned prefix;
};

constexpr std::array<Range, 9> refusedV4{{{"0.0.0.0", 8},
                                          {"10.0.0.0", 8},
                                          {"100.64.0.0", 10},
                                          {"127.0.0.0", 8},
                                          {"169.254.0.0", 16},
                                          {"172.16.0.0", 12},
                                          {"192.168.0.0", 16},
                                          {"224.0.0.0", 4},
                                          {"255.255.255.255", 32}}};

constexpr std::array<Range, 6> refusedV6{
    {{"::", 128}, {"::1", 128}, {"fc00::", 7}, {"fe80::", 10}, {"ff00::", 8}, {"64:ff9b:1::", 48}}};

bool inAny(const address& a, const auto& ranges) {
  for (const Range& range : ranges) {
    if (inNetwork(a, boost::asio::ip::make_address(range.base), range.prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isPublicAddress(const address& given) {
  const address a = unmapped(given);
  if (a.is_v4()) {
    return !inAny(a, refusedV4);
  }
  if (inAny(a, refusedV6)) {
    return false;
  }
  static const address nat64 = boost::asio::ip::make_address("64:ff9b::");
  if (inNetwork(a, nat64, 96)) {
    const auto bytes = a.to_v6().to_bytes();
    const address_v4 embedded(address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
    return isPublicAddress(embedded);
  }
  return true;
}

NetworkList NetworkList::parse(std::string_view text, bool allowPublic) {
  NetworkList list;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const std::string_view entry =
        trimBlanks(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    const std::string quoted = "\"" + std::string(entry) + "\"";
    if (entry.empty()) {
      throw NetworkListError("an empty entry in the network list");
    }
    if (entry == "public") {
      if (!allowPublic) {
        throw NetworkListError("\"public\" is not allowed in this network list");
      }
      list.public_ = true;
    } else {
      const auto slash = entry.find('/');
      boost::system::error_code error;
      const address base =
          boost::asio::ip::make_address(std::string(entry.substr(0, slash)), error);
      if (error) {
        throw NetworkListError(quoted + " is not an IP address or network");
      }
      const unsigned width = base.is_v4() ? 32U : 128U;
      unsigned prefix = width;
      if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        const auto* end = digits.data() + digits.size();
        const auto [at, status] = std::from_chars(digits.data(), end, prefix);
        if (digits.empty() || digits.size() > 3 || status != std::errc{} || at != end ||
            prefix > width) {
          throw NetworkListError(quoted + " has no prefix length from 0 to " +
                                 std::to_string(width));
        }
      }
      if (!hostBitsZero(base, prefix)) {
        throw NetworkListError(quoted + " has address bits set after its prefix");
      }
      address stored = base;
      unsigned storedPrefix = prefix;
      if (base.is_v6() && base.to_v6().is_v4_mapped() && prefix >= 96) {
        stored = unmapped(base);
        storedPrefix = prefix - 96;
      }
      list.networks_.push_back({stored, storedPrefix});
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return list;
}

bool NetworkList::contains(const address& given) const {
  const address a = unmapped(given);
  if (public_ && isPublicAddress(a)) {
    return true;
  }
  for (const Network& network : networks_) {
    if (inNetwork(a, network.base, network.prefix)) {
      return true;
    }
  }
  return false;
}

std::string NetworkList::text() const {
  std::string out;
  for (const Network& network : networks_) {
    out +=
        (out.empty() ? "" : ",") + network.base.to_string() + "/" + std::to_string(network.prefix);
  }
  if (public_) {
    out += out.empty() ? "public" : ",public";
  }
  return out;
}

}  // namespace relay
