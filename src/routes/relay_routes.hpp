// The relay's routes wired into one request handler: what the relay serves on its main port, and
// what the fuzz targets and the tests drive in process.
//
// GET /health (and HEAD) and POST /addClient over `registry` (routes/registry_routes.hpp),
// POST /notify delivering through `deliver` within `fanouts`' bounds (routes/notify_route.hpp);
// every request that reaches the handler is counted by route and status
// (http/request_metrics.hpp), then given its request log line (http/request_log.hpp).
#pragma once

#include "fanout/fanout_limits.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "routes/notify_route.hpp"

namespace relay {

// Adds the relay's routes to `router` and gives the handler that serves them. `router`,
// `registry` and `fanouts` must outlive the handler.
Handler relayHandler(Router& router, Registry& registry, Deliver deliver, FanoutShared& fanouts);

}  // namespace relay
