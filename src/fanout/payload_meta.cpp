#include "fanout/payload_meta.hpp"

#include "http/client_address.hpp"

namespace relay {

wire::PayloadMeta payloadMeta(WallTime now, const HandlerRequest& request) {
  wire::PayloadMeta meta;
  const std::int64_t millis = now.time_since_epoch().count() / 1000;
  meta.proxyTs = millis / 1000;
  if (request.connection) meta.clientIp = clientAddressOf(request);
  meta.userAgent = request.headers.get("user-agent");
  return meta;
}

}  // namespace relay
