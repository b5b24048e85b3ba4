#include "fanout/notify_req.hpp"

#include <optional>

#include "core/failure.hpp"
#include "core/whole_number.hpp"

namespace relay {

NotifyReq NotifyReq::fromJson(const boost::json::object& json) {
  const auto reqStr = [&](std::string_view key, std::optional<std::string_view> fallback) {
    const boost::json::value* value = json.if_contains(key);
    if ((value == nullptr || value->is_null()) && fallback) return std::string(*fallback);
    if (value == nullptr || !value->is_string()) throwMissingField(key);
    return std::string(value->get_string());
  };
  const auto reqInt = [&](std::string_view key, std::int64_t fallback) {
    const boost::json::value* value = json.if_contains(key);
    if (value == nullptr) return fallback;
    if (value->is_int64()) return value->get_int64();
    if (value->is_string()) return parseWholeNumber(value->get_string()).value_or(fallback);
    return fallback;
  };
  NotifyReq req;
  req.title = reqStr("title", std::nullopt);
  req.body = reqStr("body", std::nullopt);
  req.app = reqStr("app", "Proxy");
  req.icon = reqStr("icon", "");
  req.timeoutMs = reqInt("timeout_ms", 5000);
  return req;
}

boost::json::object NotifyReq::toJsonWithMeta(boost::json::object meta) const {
  boost::json::object payload;
  payload.reserve(6);
  payload["title"] = title;
  payload["body"] = body;
  payload["app"] = app;
  payload["icon"] = icon;
  payload["timeout_ms"] = timeoutMs;
  payload["meta"] = std::move(meta);
  return payload;
}

boost::json::object buildMeta(WallTime now, const HandlerRequest& request) {
  boost::json::object meta;
  meta.reserve(3);
  const std::int64_t millis = now.time_since_epoch().count() / 1000;
  meta["proxy_ts"] = millis / 1000;
  if (request.connection) {
    meta["client_ip"] = request.connection->remoteAddress;
  } else {
    meta["client_ip"] = nullptr;
  }
  if (std::optional<std::string> agent = request.headers.get("user-agent")) {
    meta["user_agent"] = *agent;
  } else {
    meta["user_agent"] = nullptr;
  }
  return meta;
}

}  // namespace relay
