// The relay's counters for its metrics listener: one set, owned by the relay's main and handed to
// the parts that count (the request middleware, the fan-out and the delivery client) and to those
// that read them (the metrics listener, the clean stop); updated on the one event loop thread (no
// locks). Counting is always on and costs a few additions per request;
// only the listener that shows the counters is opt-in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/memory_budget.hpp"

namespace relay {

// How one delivery ended for the sender's record.
enum class DeliveryResult : std::size_t {
  kAnswered2xx,    // the receiver answered with a 2xx status
  kAnsweredOther,  // the receiver answered with any other status
  kFailed,         // no usable answer: connection, URL, TLS, redirect, size or cancelled wait
  kTimedOut,       // the 30-second wait ran out
  kLoopRefused,    // answered 508 Loop Detected: the receiver is a relay (this one or another)
                   // that is still fanning out this notification
};
inline constexpr std::size_t kDeliveryResults = 5;

// A histogram of durations in seconds with fixed upper bounds.
class DurationHistogram {
 public:
  // Upper bounds of the buckets, in seconds, ascending; the +Inf bucket comes after them. The
  // bounds bracket the 30-second wait so that time-outs land in a bucket of their own.
  static constexpr std::array<double, 14> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   20,  30,   60};

  void observe(std::chrono::nanoseconds duration);

  // Observations per bucket, not cumulative; the last one is the +Inf bucket.
  const std::array<std::uint64_t, kBounds.size() + 1>& buckets() const { return buckets_; }
  double sumSeconds() const { return sumSeconds_; }
  std::uint64_t count() const { return count_; }

 private:
  std::array<std::uint64_t, kBounds.size() + 1> buckets_{};
  double sumSeconds_ = 0;
  std::uint64_t count_ = 0;
};

// Why a receiver was given a skipped record.
enum class SkipReason : std::size_t { kPaused, kDeadline };

struct RelayMetrics {
  // Requests that reached the router, by route ("/notify", …, or "none" when no route matched)
  // and answer status.
  std::map<std::pair<std::string, int>, std::uint64_t> requests;
  // Notifications whose body was read and accepted, before the fan-out starts.
  std::uint64_t notificationsReceived = 0;
  std::array<std::uint64_t, kDeliveryResults> deliveries{};
  // From the start of a delivery until its caller got the outcome (the wait, not the transfer).
  DurationHistogram deliveryDuration;
  // Deliveries whose caller is waiting.
  std::int64_t deliveriesInFlight = 0;
  // Transfers whose caller stopped waiting (time-out or cancellation) and that still run.
  std::int64_t abandonedRunning = 0;

  // With tokens on (accessChecked), requests refused for want of a token, for an unknown one and
  // for a token without the route's role.
  bool accessChecked = false;
  std::array<std::uint64_t, 3> accessRefused{};

  // The memory budget, read when the metrics are written; none: its families are left out. Must
  // outlive every scrape.
  const MemoryBudget* memory = nullptr;

  // With the shared registry: the eviction policy (maxmemory-policy) its Redis reported at the
  // latest connection, "unknown" when it could not be read; none with the in-memory registry.
  std::optional<std::string> registryEvictionPolicy;
  // With the shared registry: its reads from Redis, [0] of the changes since the relay's copy and
  // [1] of the whole registry; none with the in-memory registry.
  std::optional<std::array<std::uint64_t, 2>> registryReads;
  // With the pause or the deadline on (skipsCounted): receivers given a skipped record instead of
  // a delivery, by reason (SkipReason).
  bool skipsCounted = false;
  std::array<std::uint64_t, 2> skipped{};
  // With the pause on: the receivers paused now.
  std::function<std::size_t()> pausedReceivers;

  void countRequest(std::string route, int status);
  void countDelivery(DeliveryResult result, std::chrono::nanoseconds duration);
};

}  // namespace relay
