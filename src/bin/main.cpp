// The relay's entry point, in named steps: the console log and the settings (read once, here),
// the registry, the routes with the request log, the bind with the listening line, and serving:
// the one event loop serves requests until SIGTERM or SIGINT stops it cleanly
// (service/clean_stop.hpp). SIGHUP changes nothing but a log record (service/hangup_notice.hpp).
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "access/token_table.hpp"
#include "core/console.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/memory_budget.hpp"
#include "core/metrics.hpp"
#include "core/network_list.hpp"
#include "core/open_file_limit.hpp"
#include "core/output_sink.hpp"
#include "delivery/delivery.hpp"
#include "delivery/delivery_settings.hpp"
#include "fanout/fanout_limits.hpp"
#include "fanout/receiver_pauses.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/stop_front.hpp"
#include "registry/redis/registry_choice.hpp"
#include "routes/notify_route.hpp"
#include "routes/relay_routes.hpp"
#include "routes/route_access.hpp"
#include "service/clean_stop.hpp"
#include "service/hangup_notice.hpp"
#include "service/metrics_listener.hpp"
#include "service/service_manager.hpp"
#include "settings/bind_address.hpp"
#include "settings/settings.hpp"
#include "signing/signing_secrets.hpp"
#include "signing/webhook_signature.hpp"

namespace {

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

// Step 1, before anything logs: the console log.
void startConsoleLog() {
  relay::useJournalPrefixesWhereConnected();
  relay::setRootThreshold(relay::kInfo);
  relay::setRootListener(relay::consoleListener);
}

// Step 2: everything start-up takes from the environment, read once: the settings, NOTIFY_SOCKET
// with them, and the proxies and trust store of the outgoing deliveries.
struct StartUp {
  relay::Settings settings = relay::Settings::fromEnvironment();
  relay::DeliverySettings outgoing = relay::deliverySettingsFrom(relay::envText);
  std::shared_ptr<const relay::ReceiverNetworks> receiverNetworks;  // loadReceiverNetworks
};

// Step 2, continued: the tokens of the routes when VRX_TOKENS_FILE names a file (none when it is
// unset or empty); gives false, with the reason on standard error, when the file cannot be used.
bool loadRouteAccess(const relay::Settings& settings, relay::RelayMetrics& metrics,
                     std::unique_ptr<relay::RouteAccess>& access) {
  if (settings.tokensFile.empty()) return true;
  try {
    access = std::make_unique<relay::RouteAccess>(relay::readTokenFile(settings.tokensFile),
                                                  settings.healthProbeWithoutToken, metrics);
  } catch (const relay::TokenFileError& e) {
    relay::writeStderr("notification-relay: VRX_TOKENS_FILE " + settings.tokensFile + ": " +
                       e.what() + "\n");
    return false;
  }
  return true;
}

// Step 2, continued: the networks receivers may be in when VRX_RECEIVER_NETWORKS lists them,
// with the proxies' endpoints that deliveries then connect to; gives false, with the reason on
// standard error, when the list does not read.
bool loadReceiverNetworks(StartUp& start) {
  if (start.settings.receiverNetworks.empty()) return true;
  auto policy = std::make_shared<relay::ReceiverNetworks>();
  try {
    policy->networks = relay::NetworkList::parse(start.settings.receiverNetworks, true);
  } catch (const relay::NetworkListError& e) {
    relay::writeStderr(
        "notification-relay: VRX_RECEIVER_NETWORKS: " + relay::escapeControlChars(e.what()) + "\n");
    return false;
  }
  for (const std::string* proxy : {&start.outgoing.httpProxy, &start.outgoing.httpsProxy}) {
    for (relay::ProxyEndpoint& endpoint : relay::proxyEndpoints(*proxy)) {
      policy->proxies.push_back(endpoint);
    }
  }
  relay::log().info("Receivers may be in " + policy->networks.text());
  start.receiverNetworks = std::move(policy);
  return true;
}

// Step 2, continued: where the listeners bind (VRX_LISTEN_ADDRESS) and whose X-Forwarded-For
// names the client (VRX_TRUSTED_PROXIES).
struct Listening {
  std::string address;  // the canonical text of the address to bind
  std::string urlHost;  // as the listening lines show it
  std::optional<relay::NetworkList> trustedProxies;
};

// The listening settings; none, with the reason on standard error, when either is refused.
std::optional<Listening> readListening(const relay::Settings& settings) {
  const auto address = relay::bindAddressOf(settings.listenAddress);
  if (!address) {
    relay::writeStderr("notification-relay: VRX_LISTEN_ADDRESS \"" +
                       relay::escapeControlChars(settings.listenAddress) +
                       "\" is not an IPv4 or IPv6 address (no host name, port or brackets; the "
                       "port is VRX_MESSAGE_PROXY_LISTEN_PORT)\n");
    return std::nullopt;
  }
  Listening listening{address->to_string(), relay::urlHost(*address), std::nullopt};
  if (settings.trustedProxies.empty()) return listening;
  try {
    listening.trustedProxies =
        relay::NetworkList::parse(settings.trustedProxies, /*allowPublic=*/false);
  } catch (const relay::NetworkListError& e) {
    relay::writeStderr(
        "notification-relay: VRX_TRUSTED_PROXIES: " + relay::escapeControlChars(e.what()) + "\n");
    return std::nullopt;
  }
  return listening;
}

// Step 2, continued: the signer of the deliveries when VRX_SIGNING_SECRET_FILE names a file (none
// when it is unset or empty); gives false, with the reason on standard error, when the file
// cannot be used. The reason names a line or the file's mode, never a secret.
bool loadSigner(const relay::Settings& settings, relay::DeliverySettings& outgoing) {
  if (settings.signingSecretFile.empty()) return true;
  try {
    outgoing.signer = std::make_shared<const relay::WebhookSigner>(
        relay::SigningSecrets::readFile(settings.signingSecretFile));
  } catch (const std::exception& e) {
    relay::writeStderr("notification-relay: VRX_SIGNING_SECRET_FILE " + settings.signingSecretFile +
                       ": " + e.what() + "\n");
    return false;
  }
  return true;
}

// Step 3: the registry that VRX_REGISTRY_URL chooses; none, with the reason on standard error,
// when the setting is refused. The shared one then connects before anything listens
// (connectRegistryFirst).
relay::ChosenRegistry openRegistry(boost::asio::io_context& io, const relay::Settings& settings,
                                   const std::shared_ptr<relay::RelayMetrics>& metrics) {
  relay::ChosenRegistry chosen =
      relay::chooseRegistry(io.get_executor(), settings.registryUrl.c_str(),
                            settings.registryCaFile, settings.staleAfterMinutes, metrics);
  if (!chosen.registry) {
    relay::writeStderr("notification-relay: " + chosen.error + "\n");
  }
  return chosen;
}

// Step 4: the routes over the registry, the fan-out's bounds and the delivery client, wired with
// the request log into the one request handler.
struct RelayRoutes {
  RelayRoutes(boost::asio::io_context& io, relay::Registry& store, const StartUp& start,
              const std::shared_ptr<relay::RelayMetrics>& metrics, relay::RouteAccess* access,
              relay::MemoryBudget& memory, relay::FanoutShared& fanouts)
      : fanouts(fanouts),
        deliveries(io, deliveryLimits(fanouts.limits, memory, start), start.outgoing, metrics),
        pauses(
            relay::PauseSettings{start.settings.pauseAfterFailures, start.settings.pauseSeconds}),
        metrics_(metrics) {
    // The handlers hold this object's members: it stays where main built it.
    fanouts.memory = &memory;
    // Memory held by deliveries that nobody waits for is the first to go for a new request.
    memory.setReclaimer([this] { return deliveries.endOldestAbandoned(); });
    fanouts.deliveriesInFlight = [this] { return deliveries.waitedFor(); };
    fanouts.fromOwnDelivery = [this](const relay::ConnectionInfo& c) {
      return deliveries.isOwnConnection(c.remoteAddress, c.remotePort, c.localPort);
    };
    fanouts.deadline = start.settings.notifyDeadline;
    fanouts.concurrency = start.settings.deliveryConcurrency;
    if (fanouts.deadline) metrics->skipsCounted = true;
    if (pauses.on()) {
      fanouts.pauses = &pauses;
      metrics->skipsCounted = true;
      metrics->pausedReceivers = [this] { return pauses.pausedAt(relay::PauseClock::now()); };
    }
    handler = relay::relayHandler(
        router, store,
        [this](std::string url, relay::PayloadText payload) {
          return deliveries.deliver(std::move(url), payload.shared());
        },
        fanouts, *metrics, access,
        start.receiverNetworks ? &start.receiverNetworks->networks : nullptr,
        start.settings.allowRemove);
  }

  // The fan-outs' state outlives this object: nothing of it may still reach these members.
  ~RelayRoutes() {
    fanouts.memory->setReclaimer(nullptr);
    fanouts.deliveriesInFlight = nullptr;
    fanouts.fromOwnDelivery = nullptr;
    fanouts.pauses = nullptr;
    if (pauses.on()) metrics_->pausedReceivers = nullptr;
  }
  RelayRoutes(const RelayRoutes&) = delete;
  RelayRoutes& operator=(const RelayRoutes&) = delete;

  static relay::DeliveryLimits deliveryLimits(const relay::FanoutLimits& limits,
                                              relay::MemoryBudget& memory, const StartUp& start) {
    relay::DeliveryLimits result;
    result.maxInFlight = limits.maxDeliveriesInFlight;
    result.maxAbandoned = limits.maxAbandonedDeliveries;
    result.memory = &memory;
    result.receiverNetworks = start.receiverNetworks;
    return result;
  }

  relay::FanoutShared& fanouts;
  relay::DeliveryClient deliveries;
  relay::ReceiverPauses pauses;
  relay::Router router;
  relay::Handler handler;
  std::shared_ptr<relay::RelayMetrics> metrics_;
};

// Descriptors kept for everything but the clients' connections: two for each delivery that the
// delivery bound allows (its socket, and curl's name resolution or a connection it keeps for the
// next delivery), and a few for the listening sockets, the registry, the log and the loop itself.
std::size_t reservedDescriptors(const relay::Settings& settings) {
  return 64 + 2 * settings.maxDeliveriesInFlight;
}

// Step 5: bind the main port, then the metrics port when it is set, both on the listening
// address, and log where each listens; gives the main port as bound, or none, with the reason on
// standard error, when a bind failed. Both listeners share the one table of connections, and so
// the room that descriptors leave.
std::optional<std::uint16_t> startListening(
    boost::asio::io_context& io, const relay::Settings& settings, const Listening& listening,
    const relay::Handler& handler, relay::Registry& store, const std::function<bool()>& writable,
    const relay::RelayMetrics& metrics, relay::StopFront& front,
    relay::ConnectionTable& connections, relay::MemoryBudget& memory) {
  using namespace relay;
  ServerOptions options;
  options.address = listening.address;
  options.stopFront = &front;
  options.connections = &connections;
  options.bodyPace = BodyPace{settings.bodyGrace, settings.bodyMinBytesPerSecond};
  options.reservedDescriptors = reservedDescriptors(settings);
  options.maxConnectionsPerSource = settings.maxConnectionsPerSource;
  options.memory = &memory;
  std::uint16_t bound = 0;
  // The metrics listener reads no X-Forwarded-For: the main port alone is given the proxies.
  ServerOptions mainOptions = options;
  if (listening.trustedProxies) mainOptions.trustedProxies = &*listening.trustedProxies;
  const std::string host = listening.urlHost + ":";
  try {
    bound = startServer(io, settings.listenPort, handler, mainOptions);
  } catch (const std::exception& e) {
    writeStderr("notification-relay: cannot listen on " + host +
                std::to_string(settings.listenPort) + ": " + e.what() + "\n");
    return std::nullopt;
  }
  if (settings.metricsPort != 0) {
    try {
      const std::uint16_t metricsBound =
          startServer(io, settings.metricsPort,
                      metricsHandler(
                          metrics, [&store] { return store.count(); }, writable),
                      options);
      log().info("Metrics listening on http://" + host + std::to_string(metricsBound) + "/metrics");
    } catch (const std::exception& e) {
      writeStderr("notification-relay: cannot listen for metrics on " + host +
                  std::to_string(settings.metricsPort) + ": " + e.what() + "\n");
      return std::nullopt;
    }
  }
  if (listening.trustedProxies) {
    log().info("Trusting X-Forwarded-For from " + listening.trustedProxies->text() +
               " (VRX_TRUSTED_PROXIES): its last hop is the client's address");
  }
  log().info("Proxy listening on http://" + host + std::to_string(bound));
  return bound;
}

// Large blocks (request bodies, payloads, answers, replies) are mapped on their own and given back
// to the system when freed. glibc otherwise raises its threshold to the largest block freed, keeps
// later blocks of that size in its heap and holds on to their memory after they are freed.
void mapLargeBlocks() {
  constexpr int kLargeBlockBytes = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace

int main() {
  using namespace relay;
  std::signal(SIGPIPE, SIG_IGN);
  mapLargeBlocks();
  // One connection per delivery plus abandoned ones: as many descriptors as the hard limit.
  raiseOpenFileLimit();
  startConsoleLog();
  StartUp start;
  if (!loadReceiverNetworks(start)) return EXIT_FAILURE;
  const Settings& settings = start.settings;

  // The front, the connections' table, the counters, the memory budget and the fan-outs' shared
  // state outlive the io_context, whose destruction ends the connections and the deliveries' waits:
  // a fan-out cut by the stop gives its entries and its answer budget back as its frame goes.
  StopFront front;
  ConnectionTable connections;
  const auto metrics = std::make_shared<RelayMetrics>();
  MemoryBudget memory(settings.maxMemoryBytes);
  FanoutShared fanouts(FanoutLimits::fromSettings(settings));
  metrics->memory = &memory;  // read by scrapes, which end with the io_context
  boost::asio::io_context io(1);
  std::unique_ptr<RouteAccess> access;
  if (!loadRouteAccess(settings, *metrics, access)) return EXIT_FAILURE;
  if (!loadSigner(settings, start.outgoing)) return EXIT_FAILURE;
  const std::optional<Listening> listening = readListening(settings);
  if (!listening) return EXIT_FAILURE;
  CleanStop stop(io, front, *metrics, settings.shutdownGrace, settings.notifySocket);
  HangupNotice hangups(io);
  ChosenRegistry chosen = openRegistry(io, settings, metrics);
  if (!chosen.registry) return EXIT_FAILURE;
  if (!connectRegistryFirst(io, chosen.connected)) return stop.exitStatus();
  Registry& store = *chosen.registry;
  store.limitReceivers(settings.maxReceivers);
  RelayRoutes routes(io, store, start, metrics, access.get(), memory, fanouts);
  const std::optional<std::uint16_t> bound =
      startListening(io, settings, *listening, routes.handler, store, chosen.connected, *metrics,
                     front, connections, memory);
  if (!bound) return EXIT_FAILURE;

  // Step 6: serving, once the service manager knows the relay is ready.
  notifyReady(settings.notifySocket, *bound);
  io.run();
  return stop.exitStatus();
}
