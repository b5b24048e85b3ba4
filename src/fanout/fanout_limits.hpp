// What /notify shares across requests: the bounds on work in flight and on the answers kept,
// the fan-outs under way, and what the delivery client tells about its deliveries.
//
// The bounds are settings (settings/setting_table.hpp, read once at start-up):
//   VRX_MAX_NOTIFICATIONS_IN_FLIGHT        fan-outs under way at once
//   VRX_MAX_DELIVERIES_IN_FLIGHT           deliveries running at once, abandoned ones included
//   VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION  answer bytes one reply keeps
//   VRX_MAX_ANSWER_BYTES_TOTAL             answer bytes all replies under way keep together
// Without settings (tests) each bound is the setting's default.
// A /notify that arrives while either bound of work in flight is reached is answered 503 at
// once, with a Retry-After header, before its body is read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "fanout/answer_budget.hpp"
#include "fanout/fanouts_under_way.hpp"
#include "http/request.hpp"
#include "settings/setting_table.hpp"
#include "settings/settings.hpp"

namespace relay {

struct FanoutLimits {
  std::size_t maxNotificationsInFlight = kMaxNotificationsInFlightSetting.fallback;
  std::size_t maxDeliveriesInFlight = kMaxDeliveriesInFlightSetting.fallback;
  std::size_t answerBytesPerNotification = kAnswerBytesPerNotificationSetting.fallback;
  std::size_t answerBytesTotal = kAnswerBytesTotalSetting.fallback;

  static FanoutLimits fromSettings(const Settings& settings);
};

// Seconds a refused sender is asked to wait: deliveries end within their 30-second wait.
inline constexpr int kBusyRetryAfterSeconds = 5;

// Why a new notification cannot start now, or nothing when it can.
std::optional<std::string> busyReason(std::size_t notifications, std::size_t deliveries,
                                      const FanoutLimits& limits);

struct FanoutShared {
  explicit FanoutShared(FanoutLimits limits = {})
      : limits(limits), answers(limits.answerBytesTotal) {}

  FanoutLimits limits;
  FanoutsUnderWay underWay;
  AnswerPool answers;
  // Deliveries running now; none when unknown.
  std::function<std::size_t()> deliveriesInFlight;
  // Whether the request arrived on the connection of one of this relay's own deliveries.
  std::function<bool(const ConnectionInfo&)> fromOwnDelivery;
};

}  // namespace relay
