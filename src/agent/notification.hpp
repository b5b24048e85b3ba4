// One notification as the receiver gets it from the relay, and the forms it is shown in: the
// readable console line, the JSON line, the name that log records give it, the environment of an
// --exec program and the arguments of notify-send.
//
// The fields are read by the forwarded payload's reader (wire/forwarded_payload.hpp), which
// follows the relay's notification rule (title and body required strings, app "Proxy" and icon ""
// by default, timeout_ms a whole number or 5000); a payload that breaks it raises FormatError.
// `json` keeps the whole payload, meta object included, as compact JSON text.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"

namespace relay {

struct Notification {
  std::string title;
  std::string body;
  std::string app;
  std::string icon;
  std::int64_t timeoutMs = 5000;
  std::string json;
  std::uint64_t number = 0;  // the receiver's count of notifications, from 1; 0: not counted

  static Notification fromJson(const boost::json::object& payload);
};

// "<local time to the millisecond> [<app>] <title>: <body>" on one line: control characters (line
// breaks included) are written as JSON-style escapes.
std::string readableLine(const Notification& n, WallTime receivedAt);

// How log records name it: "notification <number>: [<app>] <title>", control characters escaped,
// the title cut after 60 characters (with "...").
std::string notificationLabel(const Notification& n);

// The most bytes of one value in a program's environment or arguments. Linux refuses to start a
// program with one string over 128 KiB ("Argument list too long"); six values of 32 KiB leave
// room for the rest of the environment.
inline constexpr std::size_t kMaxValueBytes = 32 * 1024;
// What ends a value that was cut to kMaxValueBytes: "…" (U+2026).
inline constexpr std::string_view kCutMark = "\xe2\x80\xa6";

// NOTIFY_TITLE, NOTIFY_BODY, NOTIFY_APP, NOTIFY_ICON, NOTIFY_TIMEOUT_MS, NOTIFY_JSON and
// NOTIFY_CUT. An environment value ends at a NUL character, so a field holding one is cut there;
// NOTIFY_JSON keeps it escaped. A value longer than kMaxValueBytes is cut to that many bytes, never
// inside a UTF-8 character, the last of them kCutMark; NOTIFY_CUT names the variables that were
// cut, separated by spaces (empty when none was). The whole payload reaches the program another way
// (agent/child_runner.hpp: its standard input and NOTIFY_JSON_FILE).
std::vector<std::pair<std::string, std::string>> execEnvironment(const Notification& n);

// notify-send's arguments: the values joined to their options and the texts after "--", so no
// value is ever read as an option; each value cut like an environment value. The expire time is
// given when timeout_ms is 0 or more and fits notify-send's range.
std::vector<std::string> desktopCommand(const Notification& n);

}  // namespace relay
