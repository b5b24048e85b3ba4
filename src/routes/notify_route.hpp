// POST /notify: the fan-out.
//
// Inside the guard labelled "notify": read the body, read the notification and write the payload
// (once, so every receiver gets the same "proxy_ts"), log "Removing stale items, if any...", run
// the removal pass and take the snapshot as one registry operation (nothing changes the registry
// between them), then deliver to each receiver of the snapshot in order, one at a time, logging
// "Sending note to <url> ..." before and "Sent returned <status>" when an answer came in time. Each
// receiver gets exactly one result record; the answer is the JSON array of the records ("[]" when
// nobody is live).
//
// With shared.concurrency above 1 (VRX_DELIVERY_CONCURRENCY), several deliveries of the
// notification run at once, as many as fanout/delivery_window.hpp allows, started in the
// snapshot's order; "Sent returned <status> from <url>" names the receiver, since the records of
// other receivers may stand between its "Sending note to" and it. The records still come in the
// snapshot's order (fanout/records_in_order.hpp). The pause and the deadline apply per receiver as
// they do one at a time: a receiver not started by the deadline gets its skipped record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/metrics.hpp"
#include "delivery/delivery_outcome.hpp"
#include "fanout/fanout_limits.hpp"
#include "http/request.hpp"
#include "registry/receiver_store.hpp"
#include "registry/registry.hpp"

namespace relay {

// The payload text of one notification, held once and shared by all its deliveries (abandoned
// ones included); a sender that wants a copy of its own takes it as a std::string.
class PayloadText {
 public:
  explicit PayloadText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  const std::shared_ptr<const std::string>& shared() const { return text_; }
  operator std::string() const { return *text_; }  // NOLINT(google-explicit-constructor)

 private:
  std::shared_ptr<const std::string> text_;
};

// The outgoing sender: one delivery to a receiver URL under the 30-second wait.
using Deliver =
    std::function<boost::asio::awaitable<DeliveryOutcome>(std::string url, PayloadText payload)>;

// `registry` must outlive every request that the handler serves. Within `shared`'s bounds and
// loop test (see fanout_limits.hpp): a /notify past a bound of work in flight is answered 503 with
// Retry-After before its body is read; one that is a loop (see fanouts_under_way.hpp) is answered
// 508 and not fanned out; a reply keeps the receivers' answers within the answer budgets (see
// answer_budget.hpp), each record written as outcome_record.hpp says. The payload text and the
// reply being built are charged to `shared.memory` (core/memory_budget.hpp). Each notification
// taken in is counted in `metrics`. `shared` and `metrics` must outlive the handler.
Handler notifyHandler(Registry& registry, Deliver deliver, FanoutShared& shared,
                      RelayMetrics& metrics);

}  // namespace relay
