// Notifications to the service manager (systemd's Type=notify): one datagram of "NAME=value"
// lines on the AF_UNIX socket that NOTIFY_SOCKET names, an absolute path or, when it begins with
// "@", a name in the abstract namespace. The variable is read once, at start-up, with the
// settings (settings/settings.hpp), and its value is given to each call; a call does something
// only when it names a socket, and the variable is left set. A notification that cannot be sent
// is dropped without a word: the relay serves the same either way.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

// The socket address that a NOTIFY_SOCKET value names, with its length, or none for a value that
// names no AF_UNIX socket (empty, relative, another address family, or too long).
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
std::optional<NotifyAddress> notifyAddress(std::string_view socketSetting);

// "READY=1" with a status line naming the port, to the socket that `notifySocket` (the value of
// NOTIFY_SOCKET; empty when unset) names: sent once the main port listens.
void notifyReady(std::string_view notifySocket, std::uint16_t port);

// "STOPPING=1" with a status line, the same way: sent when a clean stop begins.
void notifyStopping(std::string_view notifySocket, std::string_view status);

}  // namespace relay
