/*
 * Chooses the registry from VRX_REGISTRY_URL and VRX_REGISTRY_CA_FILE, refusing in this order a
 * malformed address and then a CA file without a TLS address. It then returns the in-memory store
 * or loads the TLS trust store, and finally builds the Redis registry, wires its metrics and
 * starts it connecting.
 */
#include "registry/redis/registry_choice.hpp"

#include "core/log.hpp"
#include "registry/receiver_store.hpp"
#include "registry/redis/redis_registry.hpp"

namespace relay {

ChosenRegistry chooseRegistry(boost::asio::any_io_executor executor, const char* setting,
                              const std::string& caFile, std::int64_t staleAfterMinutes,
                              std::shared_ptr<RelayMetrics> metrics) {
  const bool inMemory = setting == nullptr || *setting == '\0';
  // An empty setting is parsed too, only so that `parsed` exists; its error is ignored through
  // `!inMemory`, and `address` stays null.
  auto parsed = parseRedisAddress(inMemory ? "" : setting);
  const auto* address = std::get_if<RedisAddress>(&parsed);
  if (auto* error = std::get_if<std::string>(&parsed); error != nullptr && !inMemory) {
    return {nullptr, "VRX_REGISTRY_URL: " + *error};
  }
  // This is checked before the in-memory return, so a CA file with no setting at all is refused,
  // because `address` is null there.
  if (!caFile.empty() &&
      (address == nullptr || address->transport != RedisAddress::Transport::tls)) {
    return {nullptr,
            "VRX_REGISTRY_CA_FILE: set, but VRX_REGISTRY_URL uses no TLS (rediss:// or "
            "rediss+sentinel://)"};
  }
  if (inMemory) return {std::make_unique<ReceiverStore>(staleAfterMinutes), {}};
  RedisLinkOptions options;
  if (address->transport == RedisAddress::Transport::tls) {
    auto tls = RedisTls::load(caFile);
    if (auto* error = std::get_if<std::string>(&tls)) {
      // With no CA file the failure is in the system's trust store, so the message names the URL
      // setting instead of the CA file.
      return {nullptr, (caFile.empty() ? "VRX_REGISTRY_URL: " : "VRX_REGISTRY_CA_FILE: ") + *error};
    }
    options.tls = std::get<std::shared_ptr<RedisTls>>(tls);
  }
  log().info("Registry on Redis at " + address->maskedText());
  if (metrics) {
    options.evictionPolicySeen = [metrics](const std::string& policy) {
      metrics->registryEvictionPolicy = policy;
    };
  }
  auto registry = std::make_unique<RedisRegistry>(std::move(executor), *address, staleAfterMinutes,
                                                  WallClock{}, std::move(options));
  if (metrics) {
    // There are two counters: index 1 counts whole reads, and index 0 counts reads of the changes
    // alone.
    metrics->registryReads.emplace();
    registry->onRead([metrics](bool whole) { ++(*metrics->registryReads)[whole ? 1 : 0]; });
  }
  registry->start();
  // The readiness check holds a raw pointer, which is valid only while the returned registry
  // lives.
  RedisRegistry* shared = registry.get();
  return {std::move(registry), {}, [shared] { return shared->ready(); }};
}

}  // namespace relay
