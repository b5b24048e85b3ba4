// POST /notify: the fan-out.
//
// Inside the guard labelled "notify": read the body, build the NotifyReq and the payload (once,
// so every receiver gets the same "proxy_ts"), log "Removing stale items, if any...", run the
// removal pass and take the snapshot as one registry operation (nothing changes the registry
// between them), then deliver to each receiver of the snapshot in order, one at a time, logging
// "Sending note to <url> ..." before and "Sent returned <status>" when an answer came in time. Each
// receiver gets exactly one result record; the answer is the JSON array of the records ("[]" when
// nobody is live).
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>

#include "fanout/delivery_outcome.hpp"
#include "http/request.hpp"
#include "registry/forward_target_store.hpp"
#include "registry/registry.hpp"

namespace relay {

// The outgoing sender: one delivery to a receiver URL under the 30-second wait.
using Deliver =
    std::function<boost::asio::awaitable<DeliveryOutcome>(std::string url, std::string payload)>;

Handler notifyHandler(Registry& registry, Deliver deliver);

// The result record of one receiver:
//   2xx:        {"forwarded_to","ok":true[,"forwarded_to_returned":{…}]} — the member only when
//               the answer text is a JSON object;
//   other:      {"forwarded_to","ok":false,"receiver_http":status,"detail":answer text};
//   no answer:  {"forwarded_to","ok":false,"detail":"Forward failed: <failure text>"}.
boost::json::object resultRecord(const std::string& url, const DeliveryOutcome& outcome);

}  // namespace relay
