// Notifications to the service manager (systemd's Type=notify) through libsystemd's sd_notify.
// Each call does something only when NOTIFY_SOCKET is set, and leaves it set; a notification
// that cannot be sent is dropped without a word: the relay serves the same either way.
#pragma once

#include <cstdint>
#include <string_view>

namespace relay {

// "READY=1" with a status line naming the port: sent once the main port listens.
void notifyReady(std::uint16_t port);

// "STOPPING=1" with a status line: sent when a clean stop begins.
void notifyStopping(std::string_view status);

}  // namespace relay
