#include "wire/forwarded_payload.hpp"

#include "codec/json.hpp"

namespace relay::wire {
namespace {

void appendStringOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    appendJsonString(out, *text);
  } else {
    out += "null";
  }
}

// A string or null member: false when the member is missing or of another type.
bool readStringOrNull(const boost::json::object& json, std::string_view key,
                      std::optional<std::string>& into) {
  const boost::json::value* value = json.if_contains(key);
  if (value == nullptr) return false;
  if (value->is_null()) return true;
  if (!value->is_string()) return false;
  into = std::string(value->get_string());
  return true;
}

std::optional<PayloadMeta> readMeta(const boost::json::object& json) {
  const boost::json::value* meta = json.if_contains("meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const boost::json::object& members = meta->get_object();
  const boost::json::value* proxyTs = members.if_contains("proxy_ts");
  if (proxyTs == nullptr || !proxyTs->is_int64()) return std::nullopt;
  PayloadMeta read;
  read.proxyTs = proxyTs->get_int64();
  if (!readStringOrNull(members, "client_ip", read.clientIp)) return std::nullopt;
  if (!readStringOrNull(members, "user_agent", read.userAgent)) return std::nullopt;
  return read;
}

}  // namespace

ForwardedPayload forwardedPayload(Notification notification) {
  ForwardedPayload payload;
  payload.title = std::move(notification.title);
  payload.body = std::move(notification.body);
  payload.app = notification.app ? std::move(*notification.app) : std::string(kDefaultApp);
  payload.icon = notification.icon ? std::move(*notification.icon) : std::string();
  payload.timeoutMs = notification.timeoutMs.value_or(kDefaultTimeoutMs);
  return payload;
}

ForwardedPayload readForwardedPayload(const boost::json::object& json) {
  ForwardedPayload payload = forwardedPayload(readNotification(json));
  payload.meta = readMeta(json);
  return payload;
}

std::string writeForwardedContent(const ForwardedPayload& payload) {
  std::string out;
  // Room for the text and its meta, so that a large payload is not grown by doubling.
  out.reserve(payload.title.size() + payload.body.size() + payload.app.size() +
              payload.icon.size() + 256);
  out += R"({"title":)";
  appendJsonString(out, payload.title);
  out += R"(,"body":)";
  appendJsonString(out, payload.body);
  out += R"(,"app":)";
  appendJsonString(out, payload.app);
  out += R"(,"icon":)";
  appendJsonString(out, payload.icon);
  out += R"(,"timeout_ms":)";
  out += std::to_string(payload.timeoutMs);
  return out;
}

std::string writeForwardedPayload(const ForwardedPayload& payload) {
  const PayloadMeta& meta = payload.meta.value();
  std::string out = writeForwardedContent(payload);
  out += R"(,"meta":{"proxy_ts":)";
  out += std::to_string(meta.proxyTs);
  out += R"(,"client_ip":)";
  appendStringOrNull(out, meta.clientIp);
  out += R"(,"user_agent":)";
  appendStringOrNull(out, meta.userAgent);
  out += "}}";
  return out;
}

std::string_view forwardedContentOf(std::string_view payloadText) {
  const std::size_t meta = payloadText.rfind(R"(,"meta":{"proxy_ts":)");
  return meta == std::string_view::npos ? payloadText : payloadText.substr(0, meta);
}

}  // namespace relay::wire
