#include "agent/notification.hpp"

#include <limits>

#include "codec/json.hpp"
#include "core/log.hpp"
#include "wire/forwarded_payload.hpp"

namespace relay {
namespace {

constexpr std::size_t kMaxLabelTitleChars = 60;

std::string untilNul(const std::string& text) {
  return text.substr(0, text.find('\0'));
}

// The start of the UTF-8 character that holds byte `at` of `text`.
std::size_t characterStart(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// `text`, or its start and kCutMark in at most kMaxValueBytes; `cut` tells which.
std::string capped(std::string text, bool& cut) {
  cut = text.size() > kMaxValueBytes;
  if (!cut) return text;
  text.resize(characterStart(text, kMaxValueBytes - kCutMark.size()));
  text += kCutMark;
  return text;
}

}  // namespace

Notification Notification::fromJson(const boost::json::object& payload) {
  wire::ForwardedPayload read = wire::readForwardedPayload(payload);
  return Notification{std::move(read.title), std::move(read.body), std::move(read.app),
                      std::move(read.icon),  read.timeoutMs,       writeJson(payload)};
}

std::string readableLine(const Notification& n, WallTime receivedAt) {
  return localTimestampText(std::chrono::floor<std::chrono::milliseconds>(receivedAt)) + " [" +
         escapeControlChars(n.app) + "] " + escapeControlChars(n.title) + ": " +
         escapeControlChars(n.body);
}

std::string notificationLabel(const Notification& n) {
  std::string title = n.title;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 && chars++ == kMaxLabelTitleChars) {
      title = title.substr(0, i) + "...";
      break;
    }
  }
  return "notification " + std::to_string(n.number) + ": [" + escapeControlChars(n.app) + "] " +
         escapeControlChars(title);
}

std::vector<std::pair<std::string, std::string>> execEnvironment(const Notification& n) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"NOTIFY_TITLE", untilNul(n.title)},
      {"NOTIFY_BODY", untilNul(n.body)},
      {"NOTIFY_APP", untilNul(n.app)},
      {"NOTIFY_ICON", untilNul(n.icon)},
      {"NOTIFY_TIMEOUT_MS", std::to_string(n.timeoutMs)},
      {"NOTIFY_JSON", n.json},
  };
  std::string cutNames;
  for (auto& [name, value] : env) {
    bool cut = false;
    value = capped(std::move(value), cut);
    if (cut) cutNames += (cutNames.empty() ? "" : " ") + name;
  }
  env.emplace_back("NOTIFY_CUT", std::move(cutNames));
  return env;
}

std::vector<std::string> desktopCommand(const Notification& n) {
  bool cut = false;
  std::vector<std::string> argv = {"notify-send", "--app-name=" + capped(untilNul(n.app), cut)};
  if (!n.icon.empty()) argv.push_back("--icon=" + capped(untilNul(n.icon), cut));
  if (n.timeoutMs >= 0 && n.timeoutMs <= std::numeric_limits<int>::max()) {
    argv.push_back("--expire-time=" + std::to_string(n.timeoutMs));
  }
  argv.push_back("--");
  argv.push_back(capped(untilNul(n.title), cut));
  argv.push_back(capped(untilNul(n.body), cut));
  return argv;
}

}  // namespace relay
