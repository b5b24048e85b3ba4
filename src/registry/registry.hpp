// The registry as the routes see it: the receivers that notifications go to, under one of two
// implementations chosen at start-up (ReceiverStore in this process's memory, or the shared
// registry on Redis). The routes await every operation. The in-memory one completes at once while
// its work is small; on a large registry its pass, snapshot and health report wait between slices
// of work, and it keeps each of them whole for every other operation (receiver_store.hpp).
//
// Every implementation keeps the same rules: registration order (a refresh keeps its place, a
// removed URL that registers again goes to the end, whether a pass or `removeUrl` removed it), the
// staleness rule (isStale), one removal pass per call of `removeStaleAndSnapshot` that logs
// "Removing stale client <url>" once per removed URL in registry order, a snapshot consistent at
// one instant, and the health report's format. An operation that cannot reach the registry raises
// `Unavailable` (core/failure.hpp), whose message names the cause; nothing else fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"
#include "http/shared_body.hpp"
#include "registry/receiver_snapshot.hpp"

namespace relay {

// What a registration did to the registry: `refused` only under a receiver bound, for a new URL
// when the registry already holds that many receivers.
enum class Registration { added, refreshed, refused };

class Registry {
 public:
  virtual ~Registry() = default;

  // Stamps `url` with the time now: a new URL goes to the end, a known one keeps its place. Under
  // a receiver bound a new URL is refused, in the same atomic step, when the registry is full.
  virtual boost::asio::awaitable<Registration> registerUrl(std::string url) = 0;
  // One removal pass, then a copy of the registry in order, with no change in between.
  virtual boost::asio::awaitable<ReceiverSnapshot> removeStaleAndSnapshot() = 0;
  // The health report's JSON text: {"ok":true,"stale_after_minutes":N,"forward_to":{…}}. The text
  // may be shared with other callers (the in-memory registry keeps it up to date in pieces).
  virtual boost::asio::awaitable<SharedBody> healthReport() = 0;
  // The number of receivers registered now.
  virtual boost::asio::awaitable<std::size_t> count() = 0;
  // Takes `url` out of the registry, logging nothing (the caller does); gives whether it was
  // there.
  virtual boost::asio::awaitable<bool> removeUrl(std::string url) = 0;

  // The most receivers the registry takes (none: no bound, the default). Set once at start-up.
  void limitReceivers(std::optional<std::size_t> bound) { maxReceivers_ = bound; }
  std::optional<std::size_t> maxReceivers() const { return maxReceivers_; }

 protected:
  std::optional<std::size_t> maxReceivers_;
};

}  // namespace relay
