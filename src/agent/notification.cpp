#include "agent/notification.hpp"

#include <limits>

#include "codec/json.hpp"
#include "core/log.hpp"
#include "wire/forwarded_payload.hpp"

namespace relay {
namespace {

std::string untilNul(const std::string& text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

Notification Notification::fromJson(const boost::json::object& payload) {
  wire::ForwardedPayload read = wire::readForwardedPayload(payload);
  return Notification{std::move(read.title), std::move(read.body), std::move(read.app),
                      std::move(read.icon),  read.timeoutMs,       writeJson(payload)};
}

std::string readableLine(const Notification& n, WallTime receivedAt) {
  return localTimestampText(receivedAt) + " [" + escapeControlChars(n.app) + "] " +
         escapeControlChars(n.title) + ": " + escapeControlChars(n.body);
}

std::vector<std::pair<std::string, std::string>> execEnvironment(const Notification& n) {
  return {
      {"NOTIFY_TITLE", untilNul(n.title)},
      {"NOTIFY_BODY", untilNul(n.body)},
      {"NOTIFY_APP", untilNul(n.app)},
      {"NOTIFY_ICON", untilNul(n.icon)},
      {"NOTIFY_TIMEOUT_MS", std::to_string(n.timeoutMs)},
      {"NOTIFY_JSON", n.json},
  };
}

std::vector<std::string> desktopCommand(const Notification& n) {
  std::vector<std::string> argv = {"notify-send", "--app-name=" + untilNul(n.app)};
  if (!n.icon.empty()) argv.push_back("--icon=" + untilNul(n.icon));
  if (n.timeoutMs >= 0 && n.timeoutMs <= std::numeric_limits<int>::max()) {
    argv.push_back("--expire-time=" + std::to_string(n.timeoutMs));
  }
  argv.push_back("--");
  argv.push_back(untilNul(n.title));
  argv.push_back(untilNul(n.body));
  return argv;
}

}  // namespace relay
