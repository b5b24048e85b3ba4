#include "registry/receiver_address.hpp"

#include "core/failure.hpp"

namespace relay {

ReceiverAddress ReceiverAddress::fromJson(const boost::json::object& json) {
  const auto reqStr = [&](std::string_view key) {
    const boost::json::value* value = json.if_contains(key);
    if (value == nullptr || !value->is_string() || value->get_string().empty()) {
      throwMissingField(key);
    }
    return std::string(value->get_string());
  };
  ReceiverAddress client;
  client.ip = reqStr("ip");
  client.port = reqStr("port");
  client.method = reqStr("method");
  client.endpoint = reqStr("endpoint");
  return client;
}

std::string ReceiverAddress::toUrl() const {
  return method + "://" + ip + ":" + port + endpoint;
}

std::string ensureHttp(std::string url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return "http://" + url;
}

}  // namespace relay
