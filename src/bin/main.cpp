// The relay's entry point: console log, settings, registry, routes, request log, bind, and the
// listening line; then the one event loop serves requests until the process is stopped.
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/console.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "fanout/delivery.hpp"
#include "fanout/fanout_route.hpp"
#include "http/request_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "registry/forward_target_store.hpp"
#include "registry/receiver_bound.hpp"
#include "registry/registry_routes.hpp"

namespace {

// One connection per delivery plus abandoned ones: allow as many descriptors as the hard limit.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  using namespace relay;
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  setRootThreshold(kInfo);
  setRootListener(consoleListener);
  const std::int64_t port = envInt("VRX_MESSAGE_PROXY_LISTEN_PORT", 9990);
  const std::int64_t staleAfterMinutes = envInt("VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", 10);
  const ReceiverBound maxReceivers = receiverBoundFromSetting(envInt("VRX_MAX_RECEIVERS", 0));

  boost::asio::io_context io(1);
  ForwardTargetStore store(staleAfterMinutes);
  Router router;
  router.get("/health", healthHandler(store));
  router.post("/addClient", addClientHandler(store, maxReceivers));
  DeliveryClient deliveries(io);
  router.post("/notify", notifyHandler(store, [&deliveries](std::string url, std::string payload) {
                return deliveries.deliver(std::move(url), std::move(payload));
              }));
  const Handler handler = logRequests(router.handler());

  std::uint16_t bound = 0;
  try {
    bound = startServer(io, port, handler);
  } catch (const std::exception& e) {
    writeStderr("notification-relay: cannot listen on 0.0.0.0:" + std::to_string(port) + ": " +
                e.what() + "\n");
    return EXIT_FAILURE;
  }
  log().info("Proxy listening on http://0.0.0.0:" + std::to_string(bound));
  io.run();
  return EXIT_SUCCESS;
}
