#include "fanout/fanout_route.hpp"

#include <boost/json/array.hpp>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "fanout/answer_text.hpp"
#include "fanout/notify_req.hpp"
#include "http/guard.hpp"
#include "http/json.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"

namespace relay {
namespace {

boost::json::object failedRecord(const std::string& url, std::string_view text) {
  boost::json::object record;
  record["forwarded_to"] = url;
  record["ok"] = false;
  record["detail"] = "Forward failed: " + std::string(text);
  return record;
}

boost::json::object answeredRecord(const std::string& url, const DeliveryAnswer& answer) {
  boost::json::object record;
  record["forwarded_to"] = url;
  if (answer.status >= 200 && answer.status <= 299) {
    record["ok"] = true;
    try {
      boost::json::value returned = parseJson(answerText(answer));
      if (returned.is_object()) record["forwarded_to_returned"] = std::move(returned);
    } catch (const FormatError&) {
      // A 2xx answer that is not a JSON object is still a delivery.
    }
    return record;
  }
  std::string text = answerText(answer);
  record["ok"] = false;
  record["receiver_http"] = answer.status;
  record["detail"] = std::move(text);
  return record;
}

}  // namespace

boost::json::object resultRecord(const std::string& url, const DeliveryOutcome& outcome) {
  if (const auto* failure = std::get_if<DeliveryFailure>(&outcome)) {
    return failedRecord(url, failure->text);
  }
  try {
    return answeredRecord(url, std::get<DeliveryAnswer>(outcome));
  } catch (const FormatError& e) {
    return failedRecord(url, e.what());
  } catch (const std::exception& e) {
    return failedRecord(url, failureText(e));
  }
}

Handler notifyHandler(Registry& registry, Deliver deliver) {
  return guarded("notify",
                 [&registry, deliver = std::move(deliver)](
                     const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
                   const boost::json::object body = co_await readJsonObject(request);
                   const NotifyReq notification = NotifyReq::fromJson(body);
                   const std::string payload =
                       writeJson(notification.toJsonWithMeta(buildMeta(wallClockNow(), request)));

                   log().info("Removing stale items, if any...");
                   auto passing = registry.removeStaleAndSnapshot();
                   const TargetSnapshot targets = co_await std::move(passing);
                   if (targets.empty()) co_return jsonTextAnswer(200, "[]");

                   boost::json::array records;
                   records.reserve(targets.size());
                   for (const auto& target : targets) {
                     const std::string& url = target.first;
                     log().info("Sending note to " + escapeControlChars(url) + " ...");
                     DeliveryOutcome outcome = DeliveryFailure{"the delivery did not start"};
                     try {
                       auto pending = deliver(url, payload);
                       outcome = co_await std::move(pending);
                     } catch (const std::exception& e) {
                       outcome = DeliveryFailure{failureText(e)};
                     }
                     if (const auto* answer = std::get_if<DeliveryAnswer>(&outcome)) {
                       log().info("Sent returned " + std::to_string(answer->status));
                     }
                     records.push_back(resultRecord(url, outcome));
                   }
                   // Moved into the value that is written: passing the array as a value would
                   // copy every record.
                   std::string text = writeJson(boost::json::value(std::move(records)));
                   co_return jsonTextAnswer(200, std::move(text));
                 });
}

}  // namespace relay
