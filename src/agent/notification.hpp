// One notification as the receiver gets it from the relay, and the forms it is shown in: the
// readable console line, the JSON line, the environment of an --exec program and the arguments
// of notify-send.
//
// The fields are read by the forwarded payload's reader (wire/forwarded_payload.hpp), which
// follows the relay's notification rule (title and body required strings, app "Proxy" and icon ""
// by default, timeout_ms a whole number or 5000); a payload that breaks it raises FormatError.
// `json` keeps the whole payload, meta object included, as compact JSON text.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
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

  static Notification fromJson(const boost::json::object& payload);
};

// "<local time> [<app>] <title>: <body>" on one line: control characters (line breaks included)
// are written as JSON-style escapes.
std::string readableLine(const Notification& n, WallTime receivedAt);

// NOTIFY_TITLE, NOTIFY_BODY, NOTIFY_APP, NOTIFY_ICON, NOTIFY_TIMEOUT_MS and NOTIFY_JSON. An
// environment value ends at a NUL character, so a field holding one is cut there; NOTIFY_JSON
// keeps it escaped.
std::vector<std::pair<std::string, std::string>> execEnvironment(const Notification& n);

// notify-send's arguments: the values joined to their options and the texts after "--", so no
// value is ever read as an option. The expire time is given when timeout_ms is 0 or more and
// fits notify-send's range.
std::vector<std::string> desktopCommand(const Notification& n);

}  // namespace relay
