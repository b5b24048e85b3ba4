#include "registry/redis/registry_choice.hpp"

#include "core/log.hpp"
#include "registry/receiver_store.hpp"
#include "registry/redis/redis_registry.hpp"

namespace relay {

ChosenRegistry chooseRegistry(boost::asio::any_io_executor executor, const char* setting,
                              std::int64_t staleAfterMinutes,
                              std::shared_ptr<RelayMetrics> metrics) {
  if (setting == nullptr || *setting == '\0') {
    return {std::make_unique<ReceiverStore>(staleAfterMinutes), {}};
  }
  auto parsed = parseRedisAddress(setting);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return {nullptr, "VRX_REGISTRY_URL: " + *error};
  }
  auto& address = std::get<RedisAddress>(parsed);
  log().info("Registry on Redis at " + address.maskedText());
  RedisLinkOptions options;
  if (metrics) {
    options.evictionPolicySeen = [metrics](const std::string& policy) {
      metrics->registryEvictionPolicy = policy;
    };
  }
  auto registry = std::make_unique<RedisRegistry>(
      std::move(executor), std::move(address), staleAfterMinutes, WallClock{}, std::move(options));
  registry->start();
  RedisRegistry* shared = registry.get();
  return {std::move(registry), {}, [shared] { return shared->ready(); }};
}

}  // namespace relay
