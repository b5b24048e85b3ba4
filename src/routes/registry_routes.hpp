// The registry's two routes.
//
// POST /addClient: reads the body as a JSON object, builds the receiver URL from its registration,
// stamps it in the registry, logs "Added client <url>" and answers {"ok":true,"added":"<url>"}.
// Runs inside the guard labelled "addClient". Under a receiver bound (Registry::limitReceivers),
// a new URL that the registry has no room for is not stored: a record "Registry full, not adding
// client <url>" and 503 (receiver_bound.hpp). With receiver networks, a URL whose host is a
// literal address outside them is not stored: a record "Refused client <url>: <why>" and 403
// {"detail": "<why>"}. A host name passes: its address is checked where each delivery connects.
// POST /removeClient (only with VRX_ALLOW_REMOVE): reads the body and builds the URL exactly as
// /addClient does; a registered URL is taken out of the registry, logged "Removed client <url>"
// and answered {"ok":true,"removed":"<url>"}; any other is answered 404 {"detail": "Client not
// registered: <url>"} (a JSON body: the router's own 404 for a route that does not exist is the
// plain text "Route not found", which is how a client tells the two apart). Runs inside the guard
// labelled "removeClient".
// GET /health: {"ok":true,"stale_after_minutes":N,"forward_to":{url: UTC time text, …}} in
// registry order; reads nothing from the request and changes nothing. The in-memory registry
// builds the report once per change and every answer until the next change shares its text.
// When the registry cannot be reached, each route answers 503 {"detail": "<cause>"} (the guard).
#pragma once

#include <functional>
#include <string>

#include "core/network_list.hpp"
#include "http/request.hpp"
#include "registry/health_report.hpp"
#include "registry/receiver_store.hpp"
#include "registry/registry.hpp"

namespace relay {

// Called with the URL of each registration that was stored, and of each removal.
using UrlHook = std::function<void(const std::string& url)>;

// `registry` and `receiverNetworks` must outlive every request that the handlers serve.
Handler addClientHandler(Registry& registry, const NetworkList* receiverNetworks = nullptr,
                         UrlHook onRegistered = {});
Handler removeClientHandler(Registry& registry, UrlHook onRemoved = {});
Handler healthHandler(Registry& registry);

// The detail of the 404 that /removeClient gives for a URL the registry does not hold.
std::string unknownClientText(const std::string& url);

}  // namespace relay
