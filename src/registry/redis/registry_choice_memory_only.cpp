// chooseRegistry for a build without hiredis (RELAY_REDIS off): the in-memory registry only. A
// Redis address is refused with a message saying that this build has no shared registry; other
// values are refused as in a build with one.
#include "registry/receiver_store.hpp"
#include "registry/redis/redis_address.hpp"
#include "registry/redis/registry_choice.hpp"

namespace relay {

ChosenRegistry chooseRegistry(boost::asio::any_io_executor, const char* setting,
                              const std::string& caFile, std::int64_t staleAfterMinutes,
                              std::shared_ptr<RelayMetrics>) {
  if (!caFile.empty()) {
    return {nullptr,
            "VRX_REGISTRY_CA_FILE: this build has no shared registry (it was built without "
            "hiredis)"};
  }
  if (setting == nullptr || *setting == '\0') {
    return {std::make_unique<ReceiverStore>(staleAfterMinutes), {}};
  }
  auto parsed = parseRedisAddress(setting);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return {nullptr, "VRX_REGISTRY_URL: " + *error};
  }
  return {nullptr,
          "VRX_REGISTRY_URL: this build has no shared registry (it was built without hiredis); "
          "leave the setting unset or empty for the in-memory registry"};
}

}  // namespace relay
