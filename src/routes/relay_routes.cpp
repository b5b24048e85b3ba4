#include "routes/relay_routes.hpp"

#include <utility>

#include "http/request_log.hpp"
#include "http/request_metrics.hpp"
#include "routes/registry_routes.hpp"

namespace relay {

Handler relayHandler(Router& router, Registry& registry, Deliver deliver, FanoutShared& fanouts) {
  router.get("/health", healthHandler(registry));
  router.post("/addClient", addClientHandler(registry));
  router.post("/notify", notifyHandler(registry, std::move(deliver), fanouts));
  return logRequests(countRequests(router, router.handler()));
}

}  // namespace relay
