// What /notify shares across requests: the bounds on work in flight and on the answers kept,
// the fan-outs under way, and what the delivery client tells about its deliveries.
//
// The bounds are settings (settings/setting_table.hpp, read once at start-up):
//   VRX_MAX_NOTIFICATIONS_IN_FLIGHT        fan-outs under way at once
//   VRX_MAX_DELIVERIES_IN_FLIGHT           deliveries running at once, abandoned ones included
//                                          (a new notification ends others' abandoned ones to
//                                          make room, delivery/delivery.hpp)
//   VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION  answer bytes one reply keeps
//   VRX_MAX_ANSWER_BYTES_TOTAL             answer bytes all replies under way keep together
//   VRX_MAX_ABANDONED_DELIVERIES           abandoned deliveries running (for the delivery client)
// Without settings (tests) each bound is the setting's default.
// A /notify that arrives while either bound of work in flight is reached, or whose sender holds
// its share of one (senderShare), is answered 503 at once, with a Retry-After header, before its
// body is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/memory_budget.hpp"
#include "fanout/answer_budget.hpp"
#include "fanout/delivery_window.hpp"
#include "fanout/fanouts_under_way.hpp"
#include "fanout/receiver_pauses.hpp"
#include "http/request.hpp"
#include "settings/setting_table.hpp"
#include "settings/settings.hpp"

namespace relay {

struct FanoutLimits {
  std::size_t maxNotificationsInFlight = kMaxNotificationsInFlightSetting.fallback;
  std::size_t maxDeliveriesInFlight = kMaxDeliveriesInFlightSetting.fallback;
  std::size_t answerBytesPerNotification = kAnswerBytesPerNotificationSetting.fallback;
  std::size_t answerBytesTotal = kAnswerBytesTotalSetting.fallback;
  std::size_t maxAbandonedDeliveries = kMaxAbandonedDeliveriesSetting.fallback;

  static FanoutLimits fromSettings(const Settings& settings);
};

// Seconds a refused sender is asked to wait: deliveries end within their 30-second wait.
inline constexpr int kBusyRetryAfterSeconds = 5;

// Why a new notification cannot start now, or nothing when it can.
std::optional<std::string> busyReason(std::size_t notifications, std::size_t deliveries,
                                      const FanoutLimits& limits);

// One sender's share of a bound: the bound less a quarter of it (rounded down), kept for the
// other senders. A bound below 4 keeps nothing back.
std::size_t senderShare(std::size_t bound);

// Why one more notification of a sender that has `senderFanouts` fan-outs under way cannot
// start, or nothing when it can. A fan-out waits for one delivery at a time, so a sender's
// fan-outs are also its most deliveries waited for: it may hold at most senderShare of each bound.
// A fan-out that runs more at once (delivery_window.hpp) keeps room for one delivery of each of
// the sender's fan-outs within that share, so the count of fan-outs still tells.
std::optional<std::string> senderBusyReason(std::size_t senderFanouts, const FanoutLimits& limits);

// The fan-outs under way of each sender, by its address.
class FanoutsBySender {
 public:
  // Counts one fan-out of `sender` for as long as it lives.
  class Entry {
   public:
    Entry(FanoutsBySender& set, std::string sender);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    FanoutsBySender& set_;
    std::string sender_;
  };

  std::size_t of(const std::string& sender) const;

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

struct FanoutShared {
  explicit FanoutShared(FanoutLimits limits = {})
      : limits(limits), answers(limits.answerBytesTotal) {}

  FanoutLimits limits;
  FanoutsUnderWay underWay;
  FanoutsBySender bySender;
  AnswerPool answers;
  // What payloads and replies are charged to; none: counted nowhere.
  MemoryBudget* memory = nullptr;
  // The deliveries that the bound's check counts: those waited for, as abandoned ones give way
  // to a new notification's (delivery/delivery.hpp); none when unknown.
  std::function<std::size_t()> deliveriesInFlight;
  // Whether the request arrived on the connection of one of this relay's own deliveries.
  std::function<bool(const ConnectionInfo&)> fromOwnDelivery;
  // The pause of receivers that keep failing (receiver_pauses.hpp); none: off.
  ReceiverPauses* pauses = nullptr;
  // The deadline of each notification (VRX_NOTIFY_DEADLINE_SECONDS); none: off.
  std::optional<std::chrono::seconds> deadline;
  // Deliveries of one notification at once (VRX_DELIVERY_CONCURRENCY); 1: one after another.
  std::size_t concurrency = 1;
  // The deliveries that fan-outs delivering more than one at a time run now.
  RunningDeliveries running;
};

}  // namespace relay
