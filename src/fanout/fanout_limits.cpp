#include "fanout/fanout_limits.hpp"

#include "core/env.hpp"

namespace relay {
namespace {

std::size_t setting(const char* name, std::size_t fallback) {
  const std::int64_t value = envInt(name, static_cast<std::int64_t>(fallback));
  return value < 1 ? fallback : static_cast<std::size_t>(value);
}

}  // namespace

FanoutLimits FanoutLimits::fromEnvironment() {
  FanoutLimits limits;
  limits.maxNotificationsInFlight =
      setting("VRX_MAX_NOTIFICATIONS_IN_FLIGHT", limits.maxNotificationsInFlight);
  limits.maxDeliveriesInFlight =
      setting("VRX_MAX_DELIVERIES_IN_FLIGHT", limits.maxDeliveriesInFlight);
  limits.answerBytesPerNotification =
      setting("VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION", limits.answerBytesPerNotification);
  limits.answerBytesTotal = setting("VRX_MAX_ANSWER_BYTES_TOTAL", limits.answerBytesTotal);
  return limits;
}

std::optional<std::string> busyReason(std::size_t notifications, std::size_t deliveries,
                                      const FanoutLimits& limits) {
  if (notifications >= limits.maxNotificationsInFlight) {
    return "this relay fans out at most " + std::to_string(limits.maxNotificationsInFlight) +
           " notifications at once";
  }
  if (deliveries >= limits.maxDeliveriesInFlight) {
    return "this relay runs at most " + std::to_string(limits.maxDeliveriesInFlight) +
           " deliveries at once";
  }
  return std::nullopt;
}

}  // namespace relay
