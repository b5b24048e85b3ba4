#include "service/service_manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace relay {
namespace {

void notify(std::string_view notifySocket, const std::string& state) {
  const std::optional<NotifyAddress> target = notifyAddress(notifySocket);
  if (!target) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&target->address), target->length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace

std::optional<NotifyAddress> notifyAddress(std::string_view socketSetting) {
  if (socketSetting.size() < 2 || (socketSetting[0] != '/' && socketSetting[0] != '@')) {
    return std::nullopt;
  }
  NotifyAddress target;
  target.address.sun_family = AF_UNIX;
  const bool abstract = socketSetting[0] == '@';
  // A path needs its terminating zero inside sun_path; an abstract name is its bytes exactly.
  if (socketSetting.size() + (abstract ? 0 : 1) > sizeof target.address.sun_path) {
    return std::nullopt;
  }
  std::memcpy(target.address.sun_path, socketSetting.data(), socketSetting.size());
  if (abstract) target.address.sun_path[0] = '\0';
  target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketSetting.size() +
                                         (abstract ? 0 : 1));
  return target;
}

void notifyReady(std::string_view notifySocket, std::uint16_t port) {
  notify(notifySocket, "READY=1\nSTATUS=Listening on port " + std::to_string(port));
}

void notifyStopping(std::string_view notifySocket, std::string_view status) {
  notify(notifySocket, "STOPPING=1\nSTATUS=" + std::string(status));
}

}  // namespace relay
