#include "fanout/fanout_route.hpp"

#include <memory>
#include <optional>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "fanout/answer_budget.hpp"
#include "fanout/answer_text.hpp"
#include "fanout/notify_req.hpp"
#include "http/guard.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"

namespace relay {
namespace {

void appendFailedRecord(std::string& out, const std::string& url, std::string_view text) {
  out += R"({"forwarded_to":)";
  appendJsonString(out, url);
  out += R"(,"ok":false,"detail":)";
  appendJsonString(out, "Forward failed: " + std::string(text));
  out += '}';
}

void appendAnsweredRecord(std::string& out, const std::string& url, const DeliveryAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) {
    std::optional<boost::json::value> returned;
    try {
      boost::json::value parsed = parseJson(answerText(answer));
      if (parsed.is_object()) returned = std::move(parsed);
    } catch (const FormatError&) {
      // A 2xx answer that is not a JSON object is still a delivery.
    }
    out += R"({"forwarded_to":)";
    appendJsonString(out, url);
    out += R"(,"ok":true)";
    if (returned) {
      out += R"(,"forwarded_to_returned":)";
      appendJson(out, *returned);
    }
    out += '}';
    return;
  }
  const std::string text = answerText(answer);
  out += R"({"forwarded_to":)";
  appendJsonString(out, url);
  out += R"(,"ok":false,"receiver_http":)";
  out += std::to_string(answer.status);
  out += R"(,"detail":)";
  appendJsonString(out, text);
  out += '}';
}

}  // namespace

// Written straight as text, the way appendJson would write the record as an object: a record
// per delivery is built without an object and its copies of the texts.
void appendResultRecord(std::string& out, const std::string& url, const DeliveryOutcome& outcome) {
  if (const auto* failure = std::get_if<DeliveryFailure>(&outcome)) {
    appendFailedRecord(out, url, failure->text);
    return;
  }
  const std::size_t mark = out.size();
  try {
    appendAnsweredRecord(out, url, std::get<DeliveryAnswer>(outcome));
  } catch (const FormatError& e) {
    out.resize(mark);
    appendFailedRecord(out, url, e.what());
  } catch (const std::exception& e) {
    out.resize(mark);
    appendFailedRecord(out, url, failureText(e));
  }
}

boost::json::object resultRecord(const std::string& url, const DeliveryOutcome& outcome) {
  std::string text;
  appendResultRecord(text, url, outcome);
  return std::move(parseJson(text).as_object());
}

namespace {

Answer refusal(int status, const std::string& detail) {
  boost::json::object body;
  body["detail"] = detail;
  return jsonAnswer(status, body);
}

// Checked before the body is read, so a flood is refused at once, and again before the fan-out
// starts, for the notifications whose bodies were read meanwhile.
std::optional<Answer> busyAnswer(const FanoutShared& shared) {
  const std::size_t deliveries = shared.deliveriesInFlight ? shared.deliveriesInFlight() : 0;
  auto busy = busyReason(shared.underWay.size(), deliveries, shared.limits);
  if (!busy) return std::nullopt;
  log().info("Notification refused: " + *busy);
  Answer answer = refusal(503, "Too busy: " + *busy + "; try again later");
  answer.headers.add("retry-after", std::to_string(kBusyRetryAfterSeconds));
  return answer;
}

// What the /notify handler serves with; each fan-out holds it, so it lives as long as the last
// fan-out under way, whatever becomes of the handler.
struct NotifyRoute {
  Registry& registry;
  Deliver deliver;
  FanoutShared& shared;
  std::shared_ptr<FanoutShared> owned;  // for a handler made without bounds of its own
};

boost::asio::awaitable<Answer> fanOut(std::shared_ptr<const NotifyRoute> route,
                                      const HandlerRequest& request) {
  Registry& registry = route->registry;
  const Deliver& deliver = route->deliver;
  FanoutShared& shared = route->shared;
  if (auto busy = busyAnswer(shared)) co_return std::move(*busy);

  const boost::json::object body = co_await readJsonObject(request);
  const NotifyReq notification = NotifyReq::fromJson(body);
  ++metrics().notificationsReceived;
  if (shared.underWay.contains(notification)) {
    const bool own =
        request.connection && shared.fromOwnDelivery && shared.fromOwnDelivery(*request.connection);
    if (isLoop(true, loopSigns(request, body, own))) {
      const std::string from =
          request.connection ? escapeControlChars(request.connection->remoteAddress) : "unknown";
      log().info("Loop detected: a notification from " + from +
                 " is one this relay is still fanning out; not sent again");
      co_return refusal(508, "Loop detected: this relay is still fanning out this notification");
    }
  }
  if (auto busy = busyAnswer(shared)) co_return std::move(*busy);
  const std::string payload =
      writeJson(notification.toJsonWithMeta(buildMeta(wallClockNow(), request)));

  log().info("Removing stale items, if any...");
  auto passing = registry.removeStaleAndSnapshot();
  const ReceiverSnapshot targets = co_await std::move(passing);
  if (targets.empty()) co_return jsonTextAnswer(200, "[]");

  const FanoutsUnderWay::Entry underWay(shared.underWay, notification);
  AnswerBudget budget(shared.answers, shared.limits.answerBytesPerNotification);
  // Each record is written as it comes, so the reply holds text only, never every answer parsed.
  std::string reply = "[";
  std::string message;  // one buffer for every log record of this notification
  for (const auto& target : targets) {
    const std::string& url = target.first;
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
    if (reply.size() > 1) reply += ',';
    appendRecordWithinBudget(reply, url, outcome, budget);
  }
  reply += ']';
  co_return jsonTextAnswer(200, std::move(reply));
}

}  // namespace

Handler notifyHandler(Registry& registry, Deliver deliver, FanoutShared& shared) {
  auto route = std::make_shared<const NotifyRoute>(
      NotifyRoute{registry, std::move(deliver), shared, nullptr});
  return guarded("notify",
                 [route](const HandlerRequest& request) { return fanOut(route, request); });
}

Handler notifyHandler(Registry& registry, Deliver deliver) {
  auto owned = std::make_shared<FanoutShared>();
  auto route =
      std::make_shared<const NotifyRoute>(NotifyRoute{registry, std::move(deliver), *owned, owned});
  return guarded("notify",
                 [route](const HandlerRequest& request) { return fanOut(route, request); });
}

}  // namespace relay
