// POST /notify: the fan-out.
//
// Inside the guard labelled "notify": read the body, read the notification and write the payload
// (once, so every receiver gets the same "proxy_ts"), log "Removing stale items, if any...", run
// the removal pass and take the snapshot as one registry operation (nothing changes the registry
// between them), then deliver to each receiver of the snapshot in order, one at a time, logging
// "Sending note to <url> ..." before and "Sent returned <status>" when an answer came in time. Each
// receiver gets exactly one result record; the answer is the JSON array of the records ("[]" when
// nobody is live).
#pragma once

#include <functional>
#include <string>

#include "delivery/delivery_outcome.hpp"
#include "fanout/fanout_limits.hpp"
#include "http/request.hpp"
#include "registry/receiver_store.hpp"
#include "registry/registry.hpp"

namespace relay {

// The outgoing sender: one delivery to a receiver URL under the 30-second wait.
using Deliver =
    std::function<boost::asio::awaitable<DeliveryOutcome>(std::string url, std::string payload)>;

// `registry` must outlive every request that the handler serves. Within `shared`'s bounds and
// loop test (see fanout_limits.hpp): a /notify past a bound of work in flight is answered 503 with
// Retry-After before its body is read; one that is a loop (see fanouts_under_way.hpp) is answered
// 508 and not fanned out; a reply keeps the receivers' answers within the answer budgets (see
// answer_budget.hpp), each record written as outcome_record.hpp says. `shared` must outlive the
// handler.
Handler notifyHandler(Registry& registry, Deliver deliver, FanoutShared& shared);

}  // namespace relay
