#include "routes/notify_route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/let_others_run.hpp"
#include "core/log.hpp"
#include "core/memory_budget.hpp"
#include "core/metrics.hpp"
#include "fanout/answer_budget.hpp"
#include "fanout/delivery_window.hpp"
#include "fanout/outcome_record.hpp"
#include "fanout/payload_meta.hpp"
#include "fanout/receiver_pauses.hpp"
#include "fanout/records_in_order.hpp"
#include "fanout/reply_text.hpp"
#include "fanout/skip_detail.hpp"
#include "http/answering_failures.hpp"
#include "http/client_address.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"
#include "wire/error_body.hpp"
#include "wire/forwarded_payload.hpp"

namespace relay {
namespace {

Answer detailAnswer(int status, std::string_view detail) {
  return jsonTextAnswer(status, wire::writeErrorBody(detail));
}

// A trusted proxy's clients each have their own share, not the proxy's one.
std::string senderOf(const HandlerRequest& request) {
  return clientAddressOf(request);
}

Answer busyRefusal(const std::string& busy) {
  log().info("Notification refused: " + busy);
  Answer answer = detailAnswer(503, "Too busy: " + busy + "; try again later");
  answer.headers.add("retry-after", std::to_string(kBusyRetryAfterSeconds));
  return answer;
}

// Checked before the body is read, so a flood is refused at once, and again before the fan-out
// starts, for the notifications whose bodies were read meanwhile.
std::optional<Answer> busyAnswer(const FanoutShared& shared, const std::string& sender) {
  const std::size_t deliveries = shared.deliveriesInFlight ? shared.deliveriesInFlight() : 0;
  auto busy = busyReason(shared.underWay.size(), deliveries, shared.limits);
  if (!busy) busy = senderBusyReason(shared.bySender.of(sender), shared.limits);
  if (!busy) return std::nullopt;
  return busyRefusal(*busy);
}

// What the /notify handler serves with; each fan-out holds it, so it lives as long as the last
// fan-out under way, whatever becomes of the handler.
struct NotifyRoute {
  Registry& registry;
  Deliver deliver;
  FanoutShared& shared;
  RelayMetrics& metrics;
};

// The notification read from the request's body, as the payload text every receiver gets: held
// once, charged to the memory budget. The body and the notification read from it are gone when
// this returns, before the fan-out's first waiting point.
struct ReadNotification {
  std::shared_ptr<const std::string> payload;
  LoopSigns signs;  // all but fromOwnDelivery, which is looked up only for a content under way
};

boost::asio::awaitable<ReadNotification> readPayload(const HandlerRequest& request,
                                                     MemoryBudget* memory) {
  const boost::json::object body = co_await readJsonObject(request);
  wire::ForwardedPayload notification = wire::forwardedPayload(wire::readNotification(body));
  ReadNotification read;
  read.signs = loopSigns(request, body, false);
  notification.meta = payloadMeta(wallClockNow(), request);
  read.payload = chargedText(wire::writeForwardedPayload(notification), memory);
  co_return read;
}

// With the pause on: drops the pauses of URLs that `targets` (the whole registry) no longer holds,
// once there are more pauses than receivers.
void keepPausesOfRegistered(ReceiverPauses& pauses, const ReceiverSnapshot& targets) {
  if (pauses.entries() <= targets.size()) return;
  std::unordered_set<std::string_view> registered;
  registered.reserve(targets.size());
  for (const auto& [url, stamped] : targets) registered.insert(url);
  pauses.keepOnly([&](const std::string& url) { return registered.contains(url); });
}

// The request header with which a sender asks for a shorter deadline, in whole seconds.
constexpr const char* kDeadlineHeader = "x-notify-deadline";

// The notification's deadline: the setting's, or the sender's header when it is a whole number of
// seconds, at least 1 and shorter. None when the setting is off: the header alone is ignored.
std::optional<std::chrono::seconds> deadlineOf(const FanoutShared& shared,
                                               const HandlerRequest& request) {
  if (!shared.deadline) return std::nullopt;
  std::chrono::seconds deadline = *shared.deadline;
  if (const auto asked = request.headers.get(kDeadlineHeader)) {
    std::int64_t seconds = 0;
    const char* end = asked->data() + asked->size();
    if (const auto [p, ec] = std::from_chars(asked->data(), end, seconds);
        ec == std::errc() && p == end && seconds >= 1 && seconds < deadline.count()) {
      deadline = std::chrono::seconds(seconds);
    }
  }
  return deadline;
}

// When the notification has a deadline: the moment it passes, and its length.
struct Deadline {
  PauseClock::time_point until;
  std::chrono::seconds length;
};

// The notification's deadline, counted from now; none when it has none.
std::optional<Deadline> deadlineFromNow(const FanoutShared& shared, const HandlerRequest& request) {
  const std::optional<std::chrono::seconds> length = deadlineOf(shared, request);
  if (!length) return std::nullopt;
  return Deadline{PauseClock::now() + *length, *length};
}

// One delivery that ends at the deadline at the latest: then its wait is given up (the delivery
// runs on, abandoned, as after its own time-out) and its outcome is the deadline's failure.
boost::asio::awaitable<DeliveryOutcome> deliverBefore(const Deliver& deliver,
                                                      const std::string& url,
                                                      const PayloadText& payload,
                                                      const Deadline& deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline.until);
  auto delivering = deliver(url, payload);
  auto ended = co_await (std::move(delivering) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return DeliveryFailure{"DeliveryTimeout: the notification's deadline of " +
                            secondsText(deadline.length) + " passed during the delivery"};
}

// One delivery, within the deadline when there is one; a failure raised on the way is its
// outcome.
boost::asio::awaitable<DeliveryOutcome> deliverWithin(const Deliver& deliver,
                                                      const std::string& url,
                                                      const PayloadText& payload,
                                                      const std::optional<Deadline>& deadline) {
  try {
    if (deadline) {
      auto pending = deliverBefore(deliver, url, payload, *deadline);
      co_return co_await std::move(pending);
    }
    auto pending = deliver(url, payload);
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return DeliveryFailure{failureText(e)};
  }
}

// Skipped receivers (paused, or past the deadline) get their records without a wait; after this
// many in a row the fan-out lets the event loop run, as a delivery does. Skipping 300,000 paused
// receivers in one step held the loop for 1.1 s.
constexpr std::size_t kSkipsBetweenWaits = 1024;

// The skipped record of a paused receiver, logged and counted.
void skipPaused(std::string& out, const std::string& url, const Pause& pause,
                RelayMetrics& metrics) {
  const std::string detail = pausedDetail(pause, PauseClock::now(), wallClockNow());
  log().info("Skipping " + escapeControlChars(url) + ": " + detail.substr(kForwardSkipped.size()));
  ++metrics.skipped[static_cast<std::size_t>(SkipReason::kPaused)];
  appendSkippedRecord(out, url, detail);
}

// The deadline's skipped record of a receiver not yet tried, logged and counted.
void skipPastDeadline(std::string& out, const std::string& url, std::chrono::seconds deadline,
                      RelayMetrics& metrics) {
  const std::string detail = deadlineDetail(deadline);
  log().info("Skipping " + escapeControlChars(url) + ": " + detail.substr(kForwardSkipped.size()));
  ++metrics.skipped[static_cast<std::size_t>(SkipReason::kDeadline)];
  appendSkippedRecord(out, url, detail);
}

// What a delivery's outcome tells the pause of its receiver; logged when it pauses it.
void notePause(ReceiverPauses* pauses, const std::string& url, const DeliveryOutcome& outcome) {
  if (pauses == nullptr) return;
  if (const auto paused = pauses->ended(url, outcome, PauseClock::now())) {
    log().info("Pausing deliveries to " + escapeControlChars(url) + " after " +
               std::to_string(paused->failures) +
               " deliveries in a row without an answer; trying again in " +
               secondsText(paused->length));
  }
}

// A fan-out that runs several deliveries at once: what its deliveries share with it. Each
// delivery puts its record here when it ends and wakes the fan-out, which writes the records in
// the snapshot's order (records_in_order.hpp). Whatever counts in the relay's shared bounds (the
// deliveries running, the answer budget) lives in the fan-out's own frame, which a torn-down
// relay ends before its shared state; a delivery's frame may outlive both, so it holds nothing
// that reaches them when destroyed.
struct DeliveriesAtOnce {
  DeliveriesAtOnce(const boost::asio::any_io_executor& executor, AnswerBudget& budget)
      : ended(executor, boost::asio::steady_timer::time_point::max()), budget(&budget) {}

  boost::asio::steady_timer ended;  // never expires: cancelled when a delivery ends
  AnswerBudget* budget;             // the fan-out's; used only while it waits for deliveries
  std::vector<std::pair<std::size_t, std::string>> records;  // by position, not yet in order
  std::size_t running = 0;
};

// One delivery of a fan-out that runs several at once: the delivery, its "Sent returned" record
// (which names the receiver, since the records of other receivers may stand between its
// "Sending note to" and it), the pause, and its result record.
boost::asio::awaitable<void> deliverAtOnce(std::shared_ptr<const NotifyRoute> route,
                                           std::shared_ptr<DeliveriesAtOnce> state,
                                           std::size_t position, std::string url,
                                           PayloadText payload, std::optional<Deadline> deadline) {
  auto delivering = deliverWithin(route->deliver, url, payload, deadline);
  const DeliveryOutcome outcome = co_await std::move(delivering);
  if (const auto* answer = std::get_if<DeliveryAnswer>(&outcome)) {
    log().info("Sent returned " + std::to_string(answer->status) + " from " +
               escapeControlChars(url));
  }
  notePause(route->shared.pauses, url, outcome);
  std::string record;
  appendRecordWithinBudget(record, url, outcome, *state->budget);
  state->records.emplace_back(position, std::move(record));
  --state->running;
  state->ended.cancel();
}

// The fan-out with VRX_DELIVERY_CONCURRENCY above 1: the receivers are started in the snapshot's
// order, as many at once as delivery_window.hpp allows, each logged "Sending note to" before its
// start; skipped ones (paused, or not started by the deadline) get their record at once. The
// reply holds the records in the snapshot's order.
boost::asio::awaitable<Answer> fanOutAtOnce(std::shared_ptr<const NotifyRoute> route,
                                            ReceiverSnapshot targets, PayloadText payload,
                                            std::string sender, std::optional<Deadline> deadline) {
  FanoutShared& shared = route->shared;
  ReceiverPauses* pauses = shared.pauses;
  const auto executor = co_await boost::asio::this_coro::executor;
  AnswerBudget budget(shared.answers, shared.limits.answerBytesPerNotification);
  auto state = std::make_shared<DeliveriesAtOnce>(executor, budget);
  // The deliveries under way, by position, counted in the shared bounds until their records are
  // taken.
  std::map<std::size_t, RunningDeliveries::Entry> counted;
  auto replyCharge = std::make_shared<MemoryCharge>(shared.memory, 0);
  ReplyText reply;
  RecordsInOrder inOrder(reply);
  // The records of the deliveries that ended, into the reply in order, charged as it grows.
  const auto takeEnded = [&] {
    for (auto& [where, record] : state->records) {
      counted.erase(where);
      inOrder.add(where, std::move(record));
    }
    state->records.clear();
    replyCharge->resize(reply.bytes() + inOrder.heldBytes());
  };
  std::size_t position = 0;
  std::size_t skippedInARow = 0;
  auto at = targets.begin();
  for (;;) {
    for (; at != targets.end(); ++at) {
      if (skippedInARow == kSkipsBetweenWaits) {
        skippedInARow = 0;
        auto yielding = letOthersRun();
        co_await std::move(yielding);
      }
      WindowState window;
      window.running = state->running;
      window.concurrency = shared.concurrency;
      window.bound = shared.limits.maxDeliveriesInFlight;
      window.fanouts = shared.underWay.size();
      window.deliveries = shared.running.total();
      window.senderFanouts = shared.bySender.of(sender);
      window.senderDeliveries = shared.running.of(sender);
      if (!mayStartAnother(window)) break;
      targets.releaseBefore(at);
      const std::string& url = (*at).first;
      const std::size_t here = position++;
      if (deadline && PauseClock::now() >= deadline->until) {
        std::string record;
        skipPastDeadline(record, url, deadline->length, route->metrics);
        inOrder.add(here, std::move(record));
        ++skippedInARow;
        continue;
      }
      if (pauses != nullptr) {
        if (const auto pause = pauses->check(url, PauseClock::now())) {
          std::string record;
          skipPaused(record, url, *pause, route->metrics);
          inOrder.add(here, std::move(record));
          ++skippedInARow;
          continue;
        }
      }
      skippedInARow = 0;
      std::string message = "Sending note to ";
      appendEscapedControlChars(message, url);
      message.append(" ...");
      log().info(message);
      // Counted before it starts: a delivery that ends at once ends inside co_spawn.
      counted.try_emplace(here, shared.running, sender);
      ++state->running;
      auto delivery = deliverAtOnce(route, state, here, url, payload, deadline);
      boost::asio::co_spawn(executor, std::move(delivery), boost::asio::detached);
      // A delivery that ended without waiting (one that failed at once) ended inside co_spawn.
      if (!state->records.empty()) takeEnded();
    }
    takeEnded();
    if (at == targets.end() && state->running == 0) break;
    while (state->records.empty()) {
      auto waiting = state->ended.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(waiting);
    }
    takeEnded();
  }
  Answer answer = std::move(reply).answer(200);
  answer.keep = std::move(replyCharge);
  co_return answer;
}

boost::asio::awaitable<Answer> fanOut(std::shared_ptr<const NotifyRoute> route,
                                      const HandlerRequest& request) {
  Registry& registry = route->registry;
  const Deliver& deliver = route->deliver;
  FanoutShared& shared = route->shared;
  const std::string sender = senderOf(request);
  if (auto busy = busyAnswer(shared, sender)) co_return std::move(*busy);

  ReadNotification read;
  try {
    auto reading = readPayload(request, shared.memory);
    read = co_await std::move(reading);
  } catch (const Busy& e) {  // the body does not fit in the memory budget
    co_return busyRefusal(e.what());
  }
  const std::string_view content = wire::forwardedContentOf(*read.payload);
  ++route->metrics.notificationsReceived;
  if (shared.underWay.contains(content)) {
    read.signs.fromOwnDelivery =
        request.connection && shared.fromOwnDelivery && shared.fromOwnDelivery(*request.connection);
    if (isLoop(true, read.signs)) {
      const std::string from =
          request.connection ? escapeControlChars(clientAddressOf(request)) : "unknown";
      log().info("Loop detected: a notification from " + from +
                 " is one this relay is still fanning out; not sent again");
      co_return detailAnswer(508,
                             "Loop detected: this relay is still fanning out this notification");
    }
  }
  if (auto busy = busyAnswer(shared, sender)) co_return std::move(*busy);
  const PayloadText payload(read.payload);

  log().info("Removing stale items, if any...");
  auto passing = registry.removeStaleAndSnapshot();
  ReceiverSnapshot targets = co_await std::move(passing);
  const std::optional<Deadline> deadline = deadlineFromNow(shared, request);
  ReceiverPauses* pauses = shared.pauses;
  if (pauses != nullptr) keepPausesOfRegistered(*pauses, targets);
  if (targets.empty()) co_return jsonTextAnswer(200, "[]");

  const FanoutsUnderWay::Entry underWay(shared.underWay, content);
  const FanoutsBySender::Entry bySender(shared.bySender, sender);
  if (shared.concurrency > 1) {
    auto delivering = fanOutAtOnce(route, std::move(targets), payload, sender, deadline);
    Answer answer = co_await std::move(delivering);
    co_return answer;
  }
  AnswerBudget budget(shared.answers, shared.limits.answerBytesPerNotification);
  // Each record is written as it comes, so the reply holds text only, never every answer parsed.
  // The reply's memory is charged as it grows, and until it has been written.
  auto replyCharge = std::make_shared<MemoryCharge>(shared.memory, 0);
  ReplyText reply;
  std::string message;  // one buffer for every log record of this notification
  std::size_t skippedInARow = 0;
  for (auto at = targets.begin(); at != targets.end(); ++at) {
    // The pieces of the snapshot behind this receiver go now, a few at a time, not all at the end.
    targets.releaseBefore(at);
    if (skippedInARow == kSkipsBetweenWaits) {
      skippedInARow = 0;
      auto yielding = letOthersRun();
      co_await std::move(yielding);
    }
    const std::string& url = (*at).first;
    if (deadline && PauseClock::now() >= deadline->until) {
      skipPastDeadline(reply.nextRecord(), url, deadline->length, route->metrics);
      reply.recordDone();
      replyCharge->resize(reply.bytes());
      ++skippedInARow;
      continue;
    }
    if (pauses != nullptr) {
      if (const auto pause = pauses->check(url, PauseClock::now())) {
        skipPaused(reply.nextRecord(), url, *pause, route->metrics);
        reply.recordDone();
        replyCharge->resize(reply.bytes());
        ++skippedInARow;
        continue;
      }
    }
    skippedInARow = 0;
    message.assign("Sending note to ");
    appendEscapedControlChars(message, url);
    message.append(" ...");
    log().info(message);
    auto delivering = deliverWithin(deliver, url, payload, deadline);
    const DeliveryOutcome outcome = co_await std::move(delivering);
    if (const auto* answer = std::get_if<DeliveryAnswer>(&outcome)) {
      message.assign("Sent returned ");
      message.append(std::to_string(answer->status));  // short: no allocation
      log().info(message);
    }
    notePause(pauses, url, outcome);
    appendRecordWithinBudget(reply.nextRecord(), url, outcome, budget);
    reply.recordDone();
    replyCharge->resize(reply.bytes());
  }
  Answer answer = std::move(reply).answer(200);
  answer.keep = std::move(replyCharge);
  co_return answer;
}

}  // namespace

Handler notifyHandler(Registry& registry, Deliver deliver, FanoutShared& shared,
                      RelayMetrics& metrics) {
  auto route = std::make_shared<const NotifyRoute>(
      NotifyRoute{registry, std::move(deliver), shared, metrics});
  return answeringFailures(
      "notify", [route](const HandlerRequest& request) { return fanOut(route, request); });
}

}  // namespace relay
