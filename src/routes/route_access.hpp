// Tokens on the main port's routes (VRX_TOKENS_FILE): each route asks for one role, and a request
// without it is answered before its body is read.
//
// No bearer token, or one the tokens file does not list: 401 {"detail": …} with
// `WWW-Authenticate: Bearer`. A listed token without the route's role: 403 {"detail": …}. Both
// close the connection, so a body the client is still sending is never read. Each
// failure is counted in the metrics by reason and logged once per source address and minute
// (core/source_minute_gate.hpp); the token itself is never written anywhere. With
// `openHeadHealth`, HEAD /health (a load balancer's probe: a status, no registry) needs no token.
#pragma once

#include <memory>

#include "access/token_table.hpp"
#include "core/metrics.hpp"
#include "core/source_minute_gate.hpp"
#include "http/request.hpp"

namespace relay {

// Tokens on: making it turns on the refusals' counters in `metrics` (RelayMetrics::accessChecked).
struct RouteAccess {
  RouteAccess(TokenTable tokens, bool openHeadHealth, RelayMetrics& metrics)
      : tokens(std::move(tokens)), openHeadHealth(openHeadHealth), metrics(metrics) {
    metrics.accessChecked = true;
  }

  TokenTable tokens;
  bool openHeadHealth;
  RelayMetrics& metrics;
  SourceMinuteGate records;
};

// `inner` behind the check of `role`; `access` must outlive the handler.
Handler requiringRole(Handler inner, RouteAccess& access, Role role);

}  // namespace relay
