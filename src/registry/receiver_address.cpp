#include "registry/receiver_address.hpp"

namespace relay {

std::string receiverUrl(const wire::Registration& registration) {
  return registration.method + "://" + registration.ip + ":" + registration.port +
         registration.endpoint;
}

std::string ensureHttp(std::string url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return "http://" + url;
}

}  // namespace relay
