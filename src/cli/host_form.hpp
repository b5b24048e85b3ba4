// The host part of a URL that a program is told to give out (the receiver's --advertise): a host
// name (letters, digits and hyphens in dot-separated labels of 1 to 63 characters, none starting
// or ending with a hyphen, at most 253 characters, the last label not all digits), a dotted IPv4
// address, or an IPv6 address in brackets. Nothing else: no port, no user, no path, no zone.
#pragma once

#include <string_view>

namespace relay {

bool isUrlHost(std::string_view text);

}  // namespace relay
