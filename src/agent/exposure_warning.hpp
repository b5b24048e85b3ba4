// The start-up warning of a receiver that anyone who reaches it may use: it listens beyond
// loopback and neither checks signatures (--secret-file, NOTIFY_SECRET_FILE) nor keeps to an
// allow-list (--allow-from), so any peer on the network can show a notification or run --exec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Whether `host` (an address, or a host name) is this machine's loopback alone: 127.0.0.0/8,
// ::1, their IPv4-mapped form, or the name "localhost".
bool loopbackOnly(std::string_view host);

// The warning's text; none when the receiver listens on loopback only or has either guard.
std::optional<std::string> exposureWarning(std::string_view host, std::uint16_t port,
                                           bool checksSignatures, bool allowList);

}  // namespace relay
