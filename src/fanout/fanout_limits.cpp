#include "fanout/fanout_limits.hpp"

namespace relay {

FanoutLimits FanoutLimits::fromSettings(const Settings& settings) {
  FanoutLimits limits;
  limits.maxNotificationsInFlight = settings.maxNotificationsInFlight;
  limits.maxDeliveriesInFlight = settings.maxDeliveriesInFlight;
  limits.answerBytesPerNotification = settings.answerBytesPerNotification;
  limits.answerBytesTotal = settings.answerBytesTotal;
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
