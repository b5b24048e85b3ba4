// What /notify shares across requests: the bounds on work in flight and on the answers kept,
// the fan-outs under way, and what the delivery client tells about its deliveries.
//
// Settings, read once at start-up (whole numbers; unset, unreadable or below 1 gives the
// default):
//   VRX_MAX_NOTIFICATIONS_IN_FLIGHT        1000       fan-outs under way at once
//   VRX_MAX_DELIVERIES_IN_FLIGHT           4000       deliveries running at once, abandoned ones
//                                                     included
//   VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION  67108864   answer bytes one reply keeps (64 MiB)
//   VRX_MAX_ANSWER_BYTES_TOTAL             268435456  answer bytes all replies under way keep
//                                                     together (256 MiB)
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

namespace relay {

struct FanoutLimits {
  std::size_t maxNotificationsInFlight = 1000;
  std::size_t maxDeliveriesInFlight = 4000;
  std::size_t answerBytesPerNotification = 64 * 1024 * 1024;
  std::size_t answerBytesTotal = 256 * 1024 * 1024;

  static FanoutLimits fromEnvironment();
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
