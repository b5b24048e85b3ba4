#include "cli/host_form.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace relay {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLabelChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = text;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), isLabelChar)) {
      return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "1.2.3" or "256.1.1.1" would be read as an IPv4 address by a URL reader, or not at all.
  return !std::all_of(last.begin(), last.end(), isDigit);
}

}  // namespace

bool isUrlHost(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string inner(text.substr(1, text.size() - 2));
    in6_addr parsed{};
    return inet_pton(AF_INET6, inner.c_str(), &parsed) == 1;
  }
  const std::string host(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) return true;
  return isHostName(text);
}

}  // namespace relay
