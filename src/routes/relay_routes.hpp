// The relay's routes wired into one request handler: what the relay serves on its main port, and
// what the fuzz targets and the tests drive in process.
//
// GET /health (and HEAD), POST /addClient and, when allowed, POST /removeClient over `registry`
// (routes/registry_routes.hpp),
// POST /notify delivering through `deliver` within `fanouts`' bounds (routes/notify_route.hpp);
// every request that reaches the handler is counted by route and status
// (http/request_metrics.hpp), then given its request log line (http/request_log.hpp).
#pragma once

#include "core/network_list.hpp"
#include "fanout/fanout_limits.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "routes/notify_route.hpp"
#include "routes/route_access.hpp"

namespace relay {

// Adds the relay's routes to `router` and gives the handler that serves them, counting in
// `metrics`. With `access`, each route asks for its role first (route_access.hpp): /notify send,
// /addClient and /removeClient register, /health read; none: every route is open. With
// `receiverNetworks`, /addClient refuses a literal address outside them (registry_routes.hpp).
// Without `allowRemove` there is no /removeClient route: the router answers it as any unknown
// path. `router`, `registry`, `fanouts`, `metrics`, `access` and `receiverNetworks` must outlive
// the handler.
Handler relayHandler(Router& router, Registry& registry, Deliver deliver, FanoutShared& fanouts,
                     RelayMetrics& metrics, RouteAccess* access = nullptr,
                     const NetworkList* receiverNetworks = nullptr, bool allowRemove = false);

}  // namespace relay
