// The registry's two routes.
//
// POST /addClient: reads the body as a JSON object, builds the receiver URL from a NotifyClient,
// stamps it in the store, logs "Added client <url>" and answers {"ok":true,"added":"<url>"}.
// Runs inside the guard labelled "addClient". With a receiver bound, a new URL that the registry
// has no room for is not stored: a record "Registry full, not adding client <url>" and 503.
// GET /health: {"ok":true,"stale_after_minutes":N,"forward_to":{url: UTC time text, …}} in
// registry order; reads nothing from the request and changes nothing. The report is built once
// per change of the registry (health_report.hpp).
#pragma once

#include "http/request.hpp"
#include "registry/forward_target_store.hpp"
#include "registry/receiver_bound.hpp"

namespace relay {

Handler addClientHandler(ForwardTargetStore& store);
// The same, keeping the registry within `bound` (receiver_bound.hpp).
Handler addClientHandler(ForwardTargetStore& store, ReceiverBound bound);
Handler healthHandler(const ForwardTargetStore& store);

// The health report's JSON text for the store as it is now.
std::string healthReportJson(const ForwardTargetStore& store);

}  // namespace relay
