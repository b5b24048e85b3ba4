// The notification as a sender posts it, and the payload forwarded to every receiver.
//
// `NotifyReq::fromJson` reads, in order and stopping at the first failure: "title" and "body"
// (required JSON strings), "app" (string; "Proxy" when absent or null), "icon" (string; "" when
// absent or null) and "timeout_ms" (a JSON integer, or a string holding a whole-number text;
// 5000 otherwise — this one never fails). A failure raises FormatError
// `Missing/invalid field "<member>"`. Other members are dropped.
//
// The payload is {"title","body","app","icon","timeout_ms","meta"} with the meta object
// {"proxy_ts" (whole seconds since the epoch), "client_ip" (string or null), "user_agent"
// (string or null)}, members in these orders.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "core/timestamp.hpp"
#include "http/request.hpp"

namespace relay {

struct NotifyReq {
  std::string title;
  std::string body;
  std::string app;
  std::string icon;
  std::int64_t timeoutMs = 5000;

  static NotifyReq fromJson(const boost::json::object& json);
  boost::json::object toJsonWithMeta(boost::json::object meta) const;
};

// The meta object for a notification received at `now` through `request`.
boost::json::object buildMeta(WallTime now, const HandlerRequest& request);

}  // namespace relay
