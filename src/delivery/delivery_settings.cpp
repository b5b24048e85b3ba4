#include "delivery/delivery_settings.hpp"

#include <initializer_list>

namespace relay {
namespace {

std::string firstSet(const std::function<const char*(const char*)>& lookup,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

const std::string& DeliverySettings::proxyFor(std::string_view url) const {
  return url.starts_with("https://") ? httpsProxy : httpProxy;
}

DeliverySettings deliverySettingsFrom(const std::function<const char*(const char*)>& lookup) {
  DeliverySettings settings;
  settings.httpProxy = firstSet(lookup, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  settings.httpsProxy = firstSet(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  settings.noProxy = firstSet(lookup, {"no_proxy", "NO_PROXY"});
  settings.caFile = firstSet(lookup, {"SSL_CERT_FILE"});
  settings.caDir = firstSet(lookup, {"SSL_CERT_DIR"});
  return settings;
}

}  // namespace relay
