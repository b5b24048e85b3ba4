/*
 * Registers every relay route on one router and wraps the router's handler so each request is
 * counted and given its log line. Every route passes through the same guard, which adds a role
 * check only when an access table is given.
 */
#include "routes/relay_routes.hpp"

#include <utility>

#include "http/request_log.hpp"
#include "http/request_metrics.hpp"
#include "routes/registry_routes.hpp"
#include "routes/route_access.hpp"

namespace relay {

Handler relayHandler(Router& router, Registry& registry, Deliver deliver, FanoutShared& fanouts,
                     RelayMetrics& metrics, RouteAccess* access,
                     const NetworkList* receiverNetworks, bool allowRemove) {
  // With access null the handler comes back unchanged; otherwise requiringRole keeps a reference
  // to *access, which must outlive the handler.
  const auto guard = [access](Handler handler, Role role) {
    return access == nullptr ? handler : requiringRole(std::move(handler), *access, role);
  };
  router.get("/health", guard(healthHandler(registry), Role::read));
  // A registration or a removal of a URL ends its pause.
  UrlHook endPause;
  if (fanouts.pauses != nullptr) {
    // The hook captures the pauses pointer by value, so it stays usable after this function
    // returns; without pauses it stays empty and the registry handlers skip it.
    endPause = [pauses = fanouts.pauses](const std::string& url) { pauses->forget(url); };
  }
  router.post("/addClient",
              guard(addClientHandler(registry, receiverNetworks, endPause), Role::registration));
  // The route is never registered without allowRemove, so the router answers it as an unknown
  // path.
  if (allowRemove) {
    router.post("/removeClient",
                guard(removeClientHandler(registry, endPause), Role::registration));
  }
  router.post("/notify",
              guard(notifyHandler(registry, std::move(deliver), fanouts, metrics), Role::send));
  return logRequests(countRequests(router, router.handler(), metrics));
}

}  // namespace relay
