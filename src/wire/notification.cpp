#include "wire/notification.hpp"

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "core/whole_number.hpp"

namespace relay::wire {
namespace {

std::string requiredString(const boost::json::object& json, std::string_view key) {
  const boost::json::value* value = json.if_contains(key);
  if (value == nullptr || !value->is_string()) throwMissingField(key);
  return std::string(value->get_string());
}

std::optional<std::string> optionalString(const boost::json::object& json, std::string_view key) {
  const boost::json::value* value = json.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throwMissingField(key);
  return std::string(value->get_string());
}

std::optional<std::int64_t> wholeNumber(const boost::json::object& json, std::string_view key) {
  const boost::json::value* value = json.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_string()) return parseWholeNumber(value->get_string());
  return std::nullopt;
}

}  // namespace

Notification readNotification(const boost::json::object& json) {
  Notification notification;
  notification.title = requiredString(json, "title");
  notification.body = requiredString(json, "body");
  notification.app = optionalString(json, "app");
  notification.icon = optionalString(json, "icon");
  notification.timeoutMs = wholeNumber(json, "timeout_ms");
  return notification;
}

std::string writeNotification(const Notification& notification) {
  std::string body = R"({"title":)";
  appendJsonString(body, notification.title);
  body += R"(,"body":)";
  appendJsonString(body, notification.body);
  if (notification.app) {
    body += R"(,"app":)";
    appendJsonString(body, *notification.app);
  }
  if (notification.icon) {
    body += R"(,"icon":)";
    appendJsonString(body, *notification.icon);
  }
  if (notification.timeoutMs) body += R"(,"timeout_ms":)" + std::to_string(*notification.timeoutMs);
  body += '}';
  return body;
}

}  // namespace relay::wire
