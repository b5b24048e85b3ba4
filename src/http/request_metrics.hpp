// The request-counting middleware: each request that reaches the request handler is counted in
// the relay's counters (core/metrics.hpp), requests by route and answer status. The route is the
// path of the route that the request matches in `router`, or "none": a path sent from outside never
// becomes a label, so the number of series stays bounded. A failure that escapes the handler counts
// as 500, the answer the server gives it.
#pragma once

#include "core/metrics.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace relay {

// The label for a request that matches no route.
inline constexpr const char* kNoRoute = "none";

// `router` and `metrics` must outlive the handler.
Handler countRequests(const Router& router, Handler inner, RelayMetrics& metrics);

}  // namespace relay
