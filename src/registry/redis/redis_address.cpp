#include "registry/redis/redis_address.hpp"

#include <charconv>

#include "core/ascii_case.hpp"

namespace relay {
namespace {

constexpr std::string_view kScheme = "redis://";

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool fitsHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '[' ||
        c == ']') {
      return false;
    }
  }
  return !host.empty();
}

}  // namespace

std::string RedisAddress::maskedText() const {
  std::string out(kScheme);
  if (password) {
    out += user;
    out += ":***@";
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port);
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

std::variant<RedisAddress, std::string> parseRedisAddress(std::string_view text) {
  const auto fail = [](std::string_view what) {
    return std::string("expected redis://[user:password@]host:port[/db]: ") + std::string(what);
  };
  if (!text.starts_with(kScheme)) return fail("the value does not begin with redis://");
  std::string_view rest = text.substr(kScheme.size());
  RedisAddress address;

  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userInfo.find(':');
    if (colon == std::string_view::npos) return fail("the user is not followed by :password");
    auto user = percentDecoded(userInfo.substr(0, colon));
    auto password = percentDecoded(userInfo.substr(colon + 1));
    if (!user || !password) return fail("a bad percent-escape in the user or the password");
    if (password->empty()) return fail("the password is empty");
    address.user = std::move(*user);
    address.password = std::move(*password);
  }

  std::string_view hostPort = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      if (!allDigits(db) || db.size() > 9) return fail("the database is not a whole number");
      std::from_chars(db.data(), db.data() + db.size(), address.db);
    }
  }

  std::string_view portText;
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address without its closing ]");
    address.host = std::string(hostPort.substr(1, close - 1));
    if (address.host.empty() ||
        address.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return fail("a bad IPv6 address");
    }
    if (hostPort.substr(close + 1, 1) != ":") return fail("the port is missing");
    portText = hostPort.substr(close + 2);
  } else {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return fail("the port is missing");
    address.host = std::string(hostPort.substr(0, colon));
    if (!fitsHost(address.host) || address.host.find(':') != std::string::npos) {
      return fail("the host is missing or holds characters a host cannot hold");
    }
    portText = hostPort.substr(colon + 1);
  }
  unsigned port = 0;
  if (!allDigits(portText) || portText.size() > 5) return fail("the port is not a number");
  std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (port == 0 || port > 65535) return fail("the port is not between 1 and 65535");
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

}  // namespace relay
