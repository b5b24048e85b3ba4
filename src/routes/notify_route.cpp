#include "routes/notify_route.hpp"

#include <memory>
#include <optional>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "fanout/answer_budget.hpp"
#include "fanout/payload_meta.hpp"
#include "fanout/reply_text.hpp"
#include "http/answering_failures.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"
#include "wire/error_body.hpp"
#include "wire/forwarded_payload.hpp"

namespace relay {
namespace {

Answer detailAnswer(int status, std::string_view detail) {
  return jsonTextAnswer(status, wire::writeErrorBody(detail));
}

// Checked before the body is read, so a flood is refused at once, and again before the fan-out
// starts, for the notifications whose bodies were read meanwhile.
std::optional<Answer> busyAnswer(const FanoutShared& shared) {
  const std::size_t deliveries = shared.deliveriesInFlight ? shared.deliveriesInFlight() : 0;
  auto busy = busyReason(shared.underWay.size(), deliveries, shared.limits);
  if (!busy) return std::nullopt;
  log().info("Notification refused: " + *busy);
  Answer answer = detailAnswer(503, "Too busy: " + *busy + "; try again later");
  answer.headers.add("retry-after", std::to_string(kBusyRetryAfterSeconds));
  return answer;
}

// What the /notify handler serves with; each fan-out holds it, so it lives as long as the last
// fan-out under way, whatever becomes of the handler.
struct NotifyRoute {
  Registry& registry;
  Deliver deliver;
  FanoutShared& shared;
};

boost::asio::awaitable<Answer> fanOut(std::shared_ptr<const NotifyRoute> route,
                                      const HandlerRequest& request) {
  Registry& registry = route->registry;
  const Deliver& deliver = route->deliver;
  FanoutShared& shared = route->shared;
  if (auto busy = busyAnswer(shared)) co_return std::move(*busy);

  const boost::json::object body = co_await readJsonObject(request);
  wire::ForwardedPayload notification = wire::forwardedPayload(wire::readNotification(body));
  ++metrics().notificationsReceived;
  if (shared.underWay.contains(notification)) {
    const bool own =
        request.connection && shared.fromOwnDelivery && shared.fromOwnDelivery(*request.connection);
    if (isLoop(true, loopSigns(request, body, own))) {
      const std::string from =
          request.connection ? escapeControlChars(request.connection->remoteAddress) : "unknown";
      log().info("Loop detected: a notification from " + from +
                 " is one this relay is still fanning out; not sent again");
      co_return detailAnswer(508,
                             "Loop detected: this relay is still fanning out this notification");
    }
  }
  if (auto busy = busyAnswer(shared)) co_return std::move(*busy);
  notification.meta = payloadMeta(wallClockNow(), request);
  const std::string payload = wire::writeForwardedPayload(notification);

  log().info("Removing stale items, if any...");
  auto passing = registry.removeStaleAndSnapshot();
  ReceiverSnapshot targets = co_await std::move(passing);
  if (targets.empty()) co_return jsonTextAnswer(200, "[]");

  const FanoutsUnderWay::Entry underWay(shared.underWay, notification);
  AnswerBudget budget(shared.answers, shared.limits.answerBytesPerNotification);
  // Each record is written as it comes, so the reply holds text only, never every answer parsed.
  ReplyText reply;
  std::string message;  // one buffer for every log record of this notification
  for (auto at = targets.begin(); at != targets.end(); ++at) {
    // The pieces of the snapshot behind this receiver go now, a few at a time, not all at the end.
    targets.releaseBefore(at);
    const std::string& url = (*at).first;
    message.assign("Sending note to ");
    appendEscapedControlChars(message, url);
    message.append(" ...");
    log().info(message);
    DeliveryOutcome outcome = DeliveryFailure{"the delivery did not start"};
    try {
      auto pending = deliver(url, payload);
      outcome = co_await std::move(pending);
    } catch (const std::exception& e) {
      outcome = DeliveryFailure{failureText(e)};
    }
    if (const auto* answer = std::get_if<DeliveryAnswer>(&outcome)) {
      message.assign("Sent returned ");
      message.append(std::to_string(answer->status));  // short: no allocation
      log().info(message);
    }
    appendRecordWithinBudget(reply.nextRecord(), url, outcome, budget);
    reply.recordDone();
  }
  co_return std::move(reply).answer(200);
}

}  // namespace

Handler notifyHandler(Registry& registry, Deliver deliver, FanoutShared& shared) {
  auto route =
      std::make_shared<const NotifyRoute>(NotifyRoute{registry, std::move(deliver), shared});
  return answeringFailures(
      "notify", [route](const HandlerRequest& request) { return fanOut(route, request); });
}

}  // namespace relay
