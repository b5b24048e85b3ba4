// The delivery request: one HTTP POST of a JSON body to one receiver, its redirects followed by
// the relay's own rule, and the receiver's answer read back whole.
//
// Every delivery and every redirect hop gets its own connection, closed when the exchange ends.
// The client keeps curl's handles from one exchange to the next (easy_handle_pool.hpp), never
// their connections, TLS sessions or errors.
// The request carries exactly: host, content-type "application/json", content-length,
// accept-encoding "gzip" and user-agent, all in lower case; the body is sent whole, never chunked.
// With a signer in the settings, a POST carries three more, after those: webhook-id (one random
// id per delivery, the same on every hop of it), webhook-timestamp (Unix seconds at the hop's
// start) and webhook-signature over the exact body sent (signing/webhook_signature.hpp). The GET
// hops after a 303 carry no body and no signature.
// Proxies and the trust store of https come from the client's settings (delivery_settings.hpp),
// never from the environment the client runs in.
//
// Failure texts use the client-failure name "DeliveryError":
//   socket level: "DeliveryError with Connection refused, uri=<url>"
//   HTTP level:   "DeliveryError: Redirect limit exceeded, uri=<url>"
//   other (URL, TLS, proxy, redirect without location): the failure's own text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/memory_budget.hpp"
#include "core/metrics.hpp"
#include "delivery/delivery_outcome.hpp"
#include "delivery/delivery_settings.hpp"
#include "delivery/receiver_networks.hpp"

namespace boost::asio {
class io_context;
}

namespace relay {

struct DeliveryLimits {
  // How long the caller waits for one delivery.
  std::chrono::milliseconds wait{30'000};
  // An abandoned transfer is ended this long after it started.
  std::chrono::milliseconds abandonAfter{300'000};
  // A larger answer body fails the delivery.
  std::size_t maxAnswerBytes = 16 * 1024 * 1024;
  int maxRedirects = 5;
  // Deliveries running at once, abandoned ones included. One more fails at once, unless it
  // belongs to a notification (its body is shared) and an abandoned delivery of another
  // notification runs: the oldest such one is ended to make room.
  std::size_t maxInFlight = SIZE_MAX;
  // Abandoned deliveries running at once: when one more is abandoned, the oldest abandoned one
  // is ended (its connection closed; nobody waits for it).
  std::size_t maxAbandoned = SIZE_MAX;
  // What the answers being read are charged to; none: counted nowhere.
  MemoryBudget* memory = nullptr;
  // Where receivers may be (receiver_networks.hpp); none: anywhere.
  std::shared_ptr<const ReceiverNetworks> receiverNetworks;
};

// Runs deliveries on one io_context, on its one thread. Owns the curl multi handle and the glue
// that drives it from the io_context. Destroying it ends every transfer still running and
// completes every waiting caller with a failure; it must be destroyed before the io_context.
class DeliveryClient {
 public:
  // The default settings: no proxy, the system's trust store. Each delivery is counted in
  // `metrics` (results, durations, deliveries in flight and abandoned ones); none: counters of
  // the client's own.
  explicit DeliveryClient(boost::asio::io_context& io, DeliveryLimits limits = {},
                          DeliverySettings settings = {},
                          std::shared_ptr<RelayMetrics> metrics = nullptr);
  ~DeliveryClient();
  DeliveryClient(const DeliveryClient&) = delete;
  DeliveryClient& operator=(const DeliveryClient&) = delete;

  // POSTs `jsonBody` to `receiverUrl` and completes with the answer or a failure, or with the
  // time-out failure once limits.wait has passed since the start. A delivery whose wait ran out
  // is not cancelled: it runs on in the background (its outcome goes nowhere) and is ended at
  // the latest limits.abandonAfter after its start; its connection is closed when it ends.
  // Cancelling the awaiting operation likewise only stops the wait. Never throws for delivery
  // problems.
  boost::asio::awaitable<DeliveryOutcome> deliver(std::string receiverUrl, std::string jsonBody);
  // The same for one of a notification's deliveries, which share its body: held, never copied,
  // until the delivery ends, abandoned or not. At the bound of deliveries in flight, the oldest
  // abandoned delivery of another body is ended to make room (see DeliveryLimits).
  boost::asio::awaitable<DeliveryOutcome> deliver(std::string receiverUrl,
                                                  std::shared_ptr<const std::string> jsonBody);

  // Deliveries running now, abandoned ones included.
  std::size_t inFlight() const;
  // Deliveries running now that a caller waits for.
  std::size_t waitedFor() const;
  // Abandoned deliveries running now.
  std::size_t abandoned() const;
  // Ends the oldest abandoned delivery at once (its connection closed, its body let go); false
  // when none runs. Must not be called from inside a delivery's own callbacks.
  bool endOldestAbandoned();
  // Whether one of the deliveries running now has a connection whose local end is
  // `address`:`port` and whose far end is port `peerPort`: a connection that the relay itself
  // opened to `peerPort`, seen from its other end.
  bool isOwnConnection(std::string_view address, std::uint16_t port, std::uint16_t peerPort) const;

 private:
  // `owner`: the notification the delivery belongs to; none for a delivery of its own.
  boost::asio::awaitable<DeliveryOutcome> start(std::string receiverUrl,
                                                std::shared_ptr<const std::string> jsonBody,
                                                const void* owner);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
