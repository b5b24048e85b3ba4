// The pause of receivers that keep failing (VRX_PAUSE_AFTER_FAILURES, VRX_PAUSE_SECONDS): this
// relay's own table, in memory, also when the registry is shared (each relay pauses on what its
// own deliveries saw).
//
// A receiver whose last `afterFailures` deliveries all ended without an answer (NoAnswer other
// than none: a time-out, a receiver that could not be reached, a failed TLS handshake) is paused
// for `firstPause`. While it is paused, `check` gives the pause, and the fan-out gives it a
// skipped record instead of a delivery. Once the pause has run out, `check` lets one delivery
// through (the try) and keeps giving the pause to the others until that delivery has ended (or
// kTryHold has passed, should its outcome never come). An answer of any status ends the pause
// and the count; a try that fails again pauses the receiver for twice as long as before, at
// most kPauseCap (or `firstPause`, when that is longer). A registration of the URL ends its pause
// and its count at once (`forget`).
//
// Bounded: only receivers with failures have an entry; an answer or a registration drops it, and
// `keepOnly` drops the entries of URLs that are no longer registered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "delivery/delivery_outcome.hpp"

namespace relay {

using PauseClock = std::chrono::steady_clock;

// The longest pause that doubling reaches.
inline constexpr std::chrono::seconds kPauseCap{3600};
// How long a try keeps the others out when its outcome never comes.
inline constexpr std::chrono::seconds kTryHold{60};

struct PauseSettings {
  std::size_t afterFailures = 0;  // 0: never pause
  std::chrono::seconds firstPause{60};
};

// A receiver's pause, as the skipped record tells it.
struct Pause {
  std::size_t failures = 0;        // deliveries in a row without an answer
  std::string lastFailure;         // the text of the latest one
  PauseClock::time_point until;    // when it will be tried again
  std::chrono::seconds length{0};  // of the pause, from its start
  bool trying = false;             // the try runs now
};

class ReceiverPauses {
 public:
  explicit ReceiverPauses(PauseSettings settings) : settings_(settings) {}

  bool on() const { return settings_.afterFailures > 0; }

  // The pause that `url` is under at `now`, or none: a delivery may go (and when the pause has
  // run out, this one is the try).
  std::optional<Pause> check(const std::string& url, PauseClock::time_point now);
  // What a delivery to `url` ended with at `now`. Gives the new pause when this outcome paused it.
  std::optional<Pause> ended(const std::string& url, const DeliveryOutcome& outcome,
                             PauseClock::time_point now);
  // A registration of `url`: its pause and count end.
  void forget(const std::string& url) { entries_.erase(url); }
  // Drops every entry whose URL `registered` does not hold.
  template <typename IsRegistered>
  void keepOnly(IsRegistered registered) {
    std::erase_if(entries_, [&](const auto& entry) { return !registered(entry.first); });
  }

  // Receivers paused now: their pause has not run out, or their try runs.
  std::size_t pausedAt(PauseClock::time_point now) const;
  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t failures = 0;
    std::string lastFailure;
    std::chrono::seconds pause{0};  // the latest pause; 0: not paused yet
    PauseClock::time_point until{};
    std::optional<PauseClock::time_point> tryStarted;
  };
  static Pause pauseOf(const Entry& entry, PauseClock::time_point until);

  PauseSettings settings_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace relay
