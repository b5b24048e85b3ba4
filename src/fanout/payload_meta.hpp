// The meta object of the payload forwarded to receivers (wire/forwarded_payload.hpp), for a
// notification received at `now` through `request`: "proxy_ts" in whole seconds since the epoch,
// "client_ip" the sender's address (http/client_address.hpp: a trusted proxy's forwarded client, or
// the connection's remote address; null without a connection), "user_agent" the user-agent
// header (several joined by ",", null without one).
#pragma once

#include "core/timestamp.hpp"
#include "http/request.hpp"
#include "wire/forwarded_payload.hpp"

namespace relay {

wire::PayloadMeta payloadMeta(WallTime now, const HandlerRequest& request);

}  // namespace relay
