#include "service/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace relay {
namespace {

void notify(const std::string& state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  sd_notify(0, state.c_str());
}

}  // namespace

void notifyReady(std::uint16_t port) {
  notify("READY=1\nSTATUS=Listening on port " + std::to_string(port));
}

void notifyStopping(std::string_view status) {
  notify("STOPPING=1\nSTATUS=" + std::string(status));
}

}  // namespace relay
