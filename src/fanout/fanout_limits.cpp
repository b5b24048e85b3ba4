/*
 * Copies the fan-out limits from the settings and checks them. busyReason refuses new work when
 * the notifications or the deliveries in flight reach their bounds. senderBusyReason refuses it
 * when one sender's fan-outs reach that sender's share of either bound. FanoutsBySender counts
 * each sender's fan-outs through entries that add one for as long as they live.
 */
#include "fanout/fanout_limits.hpp"

namespace relay {

FanoutLimits FanoutLimits::fromSettings(const Settings& settings) {
  FanoutLimits limits;
  limits.maxNotificationsInFlight = settings.maxNotificationsInFlight;
  limits.maxDeliveriesInFlight = settings.maxDeliveriesInFlight;
  limits.answerBytesPerNotification = settings.answerBytesPerNotification;
  limits.answerBytesTotal = settings.answerBytesTotal;
  limits.maxAbandonedDeliveries = settings.maxAbandonedDeliveries;
  return limits;
}

std::optional<std::string> busyReason(std::size_t notifications, std::size_t deliveries,
                                      const FanoutLimits& limits) {
  // A bound is reached at equality: with 8 notifications in flight and a limit of 8, a reason is
  // given.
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

std::size_t senderShare(std::size_t bound) {
  // The share is the bound less a quarter of it, rounded down: 8 gives 6, 3 gives 3, 1 gives 1 and
  // 0 gives 0.
  return bound - bound / 4;
}

std::optional<std::string> senderBusyReason(std::size_t senderFanouts, const FanoutLimits& limits) {
  const std::size_t notifications = senderShare(limits.maxNotificationsInFlight);
  if (senderFanouts >= notifications) {
    return "this relay fans out at most " + std::to_string(notifications) +
           " notifications at once for one sender";
  }
  const std::size_t deliveries = senderShare(limits.maxDeliveriesInFlight);
  // The sender's fan-out count is compared here against its share of the delivery bound.
  if (senderFanouts >= deliveries) {
    return "this relay runs at most " + std::to_string(deliveries) +
           " deliveries at once for one sender";
  }
  return std::nullopt;
}

FanoutsBySender::Entry::Entry(FanoutsBySender& set, std::string sender)
    : set_(set), sender_(std::move(sender)) {
  ++set_.counts_[sender_];
}

FanoutsBySender::Entry::~Entry() {
  // Not found only when the relay is torn down with fan-outs still under way.
  auto it = set_.counts_.find(sender_);
  // Erasing a sender at zero keeps the map limited to senders with fan-outs under way, so of()
  // gives 0 for any other sender.
  if (it != set_.counts_.end() && --it->second == 0) set_.counts_.erase(it);
}

std::size_t FanoutsBySender::of(const std::string& sender) const {
  auto it = counts_.find(sender);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace relay
