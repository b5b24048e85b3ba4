// The payload that the relay forwards to every receiver (the ForwardedPayload schema):
// {"title","body","app","icon","timeout_ms","meta"} with the meta object {"proxy_ts" (whole
// seconds since the epoch), "client_ip" (string or null), "user_agent" (string or null)}, members
// in these orders, as compact JSON text.
//
// `forwardedPayload` fills in a notification's defaults ("Proxy", "", 5000). `readForwardedPayload`
// reads what a receiver gets as leniently as the relay reads a notification (the notification's
// rule and its FormatError, defaults filled in); the meta is kept when it has the three members
// of their types, and is absent otherwise. What `writeForwardedPayload` writes reads back equal.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/notification.hpp"

namespace relay::wire {

struct PayloadMeta {
  std::int64_t proxyTs = 0;
  std::optional<std::string> clientIp;
  std::optional<std::string> userAgent;

  bool operator==(const PayloadMeta&) const = default;
};

struct ForwardedPayload {
  std::string title;
  std::string body;
  std::string app;
  std::string icon;
  std::int64_t timeoutMs = kDefaultTimeoutMs;
  std::optional<PayloadMeta> meta;  // always written; absent only in what was read

  bool operator==(const ForwardedPayload&) const = default;
};

ForwardedPayload forwardedPayload(Notification notification);

ForwardedPayload readForwardedPayload(const boost::json::object& json);
// `meta` must be present.
std::string writeForwardedPayload(const ForwardedPayload& payload);

// The notification's content as the payload's text begins with it, title to timeout_ms (no meta,
// no closing brace): two payloads have the same content exactly when these texts are equal.
std::string writeForwardedContent(const ForwardedPayload& payload);
// That leading part of a text that writeForwardedPayload wrote, as a view into it.
std::string_view forwardedContentOf(std::string_view payloadText);

}  // namespace relay::wire
