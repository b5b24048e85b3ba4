// The relay's entry point: console log, settings, registry, routes, request log, bind, and the
// listening line; then the one event loop serves requests until SIGTERM or SIGINT stops it
// cleanly (service/clean_stop.hpp). SIGHUP changes nothing but a log record
// (service/hangup_notice.hpp).
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "app/relay_handler.hpp"
#include "core/console.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/output_sink.hpp"
#include "delivery/delivery.hpp"
#include "fanout/fanout_route.hpp"
#include "http/drain.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "registry/receiver_bound.hpp"
#include "registry/redis/registry_choice.hpp"
#include "service/clean_stop.hpp"
#include "service/hangup_notice.hpp"
#include "service/metrics_listener.hpp"
#include "service/service_manager.hpp"

namespace {

// One connection per delivery plus abandoned ones: allow as many descriptors as the hard limit.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// How long start-up waits for the shared registry's first connection before it listens anyway.
constexpr std::chrono::seconds kRegistryConnectWait{5};

// Runs the loop until the registry is connected, `limit` has passed or a stop signal stopped the
// loop; gives whether the registry is connected.
bool awaitRegistryConnection(boost::asio::io_context& io, const std::function<bool()>& connected,
                             std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!connected() && !io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  return connected();
}

// The shared registry connects before the relay listens: a relay that announces itself (the
// listening line, READY=1) before its registry can serve would answer its first registrations
// 503. Past the wait it listens anyway, with a record that says so. Gives false when a stop signal
// ended the wait.
bool connectRegistryFirst(boost::asio::io_context& io, const std::function<bool()>& connected) {
  if (awaitRegistryConnection(io, connected, kRegistryConnectWait)) return true;
  if (io.stopped()) return false;
  relay::log().logRecord(relay::kSevere,
                         "Registry: not connected to Redis after " +
                             std::to_string(kRegistryConnectWait.count()) +
                             " s; listening anyway, registrations and notifications are answered "
                             "503 until it connects",
                         std::nullopt, std::nullopt);
  return true;
}

}  // namespace

int main() {
  using namespace relay;
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  useJournalPrefixesWhereConnected();
  setRootThreshold(kInfo);
  setRootListener(consoleListener);
  const std::int64_t port = envInt("VRX_MESSAGE_PROXY_LISTEN_PORT", 9990);
  const std::int64_t staleAfterMinutes = envInt("VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", 10);
  const std::int64_t graceSeconds = envInt("VRX_SHUTDOWN_GRACE_SECONDS", 60);
  const std::int64_t metricsPort = envInt("VRX_METRICS_PORT", 0);
  const ReceiverBound maxReceivers = receiverBoundFromSetting(envInt("VRX_MAX_RECEIVERS", 0));

  Drain drain;  // outlives the io_context, whose destruction ends the connections
  boost::asio::io_context io(1);
  CleanStop stop(io, drain, gracePeriod(graceSeconds));
  HangupNotice hangups(io);
  ChosenRegistry chosen =
      chooseRegistry(io.get_executor(), std::getenv("VRX_REGISTRY_URL"), staleAfterMinutes);
  if (!chosen.registry) {
    writeStderr("notification-relay: " + chosen.error + "\n");
    return EXIT_FAILURE;
  }
  if (!connectRegistryFirst(io, chosen.connected)) return stop.exitStatus();
  Registry& store = *chosen.registry;
  store.limitReceivers(maxReceivers);
  FanoutShared fanouts(FanoutLimits::fromEnvironment());
  DeliveryLimits deliveryLimits;
  deliveryLimits.maxInFlight = fanouts.limits.maxDeliveriesInFlight;
  DeliveryClient deliveries(io, deliveryLimits, DeliverySettings::fromEnvironment());
  fanouts.deliveriesInFlight = [&deliveries] { return deliveries.inFlight(); };
  fanouts.fromOwnDelivery = [&deliveries](const ConnectionInfo& c) {
    return deliveries.isOwnConnection(c.remoteAddress, c.remotePort, c.localPort);
  };
  Router router;
  const Handler handler = relayHandler(
      router, store,
      [&deliveries](std::string url, std::string payload) {
        return deliveries.deliver(std::move(url), std::move(payload));
      },
      fanouts);

  ServerOptions options;
  options.drain = &drain;
  std::uint16_t bound = 0;
  try {
    bound = startServer(io, port, handler, options);
  } catch (const std::exception& e) {
    writeStderr("notification-relay: cannot listen on 0.0.0.0:" + std::to_string(port) + ": " +
                e.what() + "\n");
    return EXIT_FAILURE;
  }
  if (metricsPort != 0) {
    try {
      const std::uint16_t metricsBound =
          startServer(io, metricsPort, metricsHandler([&store] { return store.count(); }), options);
      log().info("Metrics listening on http://0.0.0.0:" + std::to_string(metricsBound) +
                 "/metrics");
    } catch (const std::exception& e) {
      writeStderr("notification-relay: cannot listen for metrics on 0.0.0.0:" +
                  std::to_string(metricsPort) + ": " + e.what() + "\n");
      return EXIT_FAILURE;
    }
  }
  log().info("Proxy listening on http://0.0.0.0:" + std::to_string(bound));
  notifyReady(bound);
  io.run();
  return stop.exitStatus();
}
