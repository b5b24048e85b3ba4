// The notification that a sender posts to /notify (the Notification schema).
//
// `readNotification` reads, in order and stopping at the first failure: "title" and "body"
// (required JSON strings), "app" and "icon" (strings; absent when missing or null) and
// "timeout_ms" (a JSON integer, or a string holding a whole-number text; absent otherwise — this
// one never fails). A failure raises FormatError `Missing/invalid field "<member>"`. Other
// members are dropped.
//
// `writeNotification` writes "title", "body", then "app", "icon" and "timeout_ms" when present,
// as compact JSON text. What it writes reads back equal.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace relay::wire {

inline constexpr std::string_view kDefaultApp = "Proxy";
inline constexpr std::int64_t kDefaultTimeoutMs = 5000;

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> app;         // kDefaultApp when absent
  std::optional<std::string> icon;        // "" when absent
  std::optional<std::int64_t> timeoutMs;  // kDefaultTimeoutMs when absent

  bool operator==(const Notification&) const = default;
};

Notification readNotification(const boost::json::object& json);
std::string writeNotification(const Notification& notification);

}  // namespace relay::wire
