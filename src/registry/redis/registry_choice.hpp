// The registry that start-up chooses from the setting VRX_REGISTRY_URL: unset or empty gives the
// in-memory ReceiverStore; a Redis address (redis://, rediss://, unix://, redis+unix://,
// redis+sentinel:// or rediss+sentinel://, see redis_address.hpp) gives the shared registry on
// Redis, already connecting; any other value gives no registry and a message that says why (without
// the value, which may hold a password). `caFile` (VRX_REGISTRY_CA_FILE) is the trust store of an
// address with TLS (empty: the system's); set with any other address, or unreadable, it gives no
// registry either. The shared registry shows its Redis's eviction policy in `metrics` (when given).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/metrics.hpp"
#include "registry/registry.hpp"

namespace relay {

struct ChosenRegistry {
  std::unique_ptr<Registry> registry;  // none when the setting is refused
  std::string error;
  // Whether the registry can serve now: always for the in-memory one; for the shared one, once its
  // connection to Redis is made (and again after a lost one is made again).
  std::function<bool()> connected = [] { return true; };
};

ChosenRegistry chooseRegistry(boost::asio::any_io_executor executor, const char* setting,
                              const std::string& caFile, std::int64_t staleAfterMinutes,
                              std::shared_ptr<RelayMetrics> metrics);

}  // namespace relay
