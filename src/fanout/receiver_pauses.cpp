#include "fanout/receiver_pauses.hpp"

#include <algorithm>

namespace relay {

Pause ReceiverPauses::pauseOf(const Entry& entry, PauseClock::time_point until) {
  return Pause{entry.failures, entry.lastFailure, until, entry.pause, entry.tryStarted.has_value()};
}

std::optional<Pause> ReceiverPauses::check(const std::string& url, PauseClock::time_point now) {
  if (!on()) return std::nullopt;
  const auto it = entries_.find(url);
  if (it == entries_.end() || it->second.pause.count() == 0) return std::nullopt;
  Entry& entry = it->second;
  if (now < entry.until) return pauseOf(entry, entry.until);
  if (entry.tryStarted && now < *entry.tryStarted + kTryHold) {
    // Another notification tries it now; its outcome decides.
    return pauseOf(entry, entry.until);
  }
  entry.tryStarted = now;
  return std::nullopt;
}

std::optional<Pause> ReceiverPauses::ended(const std::string& url, const DeliveryOutcome& outcome,
                                           PauseClock::time_point now) {
  if (!on()) return std::nullopt;
  const auto* failure = std::get_if<DeliveryFailure>(&outcome);
  if (failure == nullptr) {
    entries_.erase(url);
    return std::nullopt;
  }
  if (failure->noAnswer == NoAnswer::none) {
    // Neither counts nor resets; a try that ended so leaves the next try to the next delivery.
    if (const auto it = entries_.find(url); it != entries_.end()) it->second.tryStarted.reset();
    return std::nullopt;
  }
  Entry& entry = entries_[url];
  ++entry.failures;
  entry.lastFailure = failure->text;
  const bool wasTry = entry.tryStarted.has_value();
  entry.tryStarted.reset();
  if (entry.pause.count() == 0) {
    if (entry.failures < settings_.afterFailures) return std::nullopt;
    entry.pause = settings_.firstPause;
  } else if (wasTry) {
    entry.pause = std::min(entry.pause * 2, std::max(kPauseCap, settings_.firstPause));
  } else if (now < entry.until) {
    return std::nullopt;  // a delivery that started before the pause
  }
  entry.until = now + entry.pause;
  return pauseOf(entry, entry.until);
}

std::size_t ReceiverPauses::pausedAt(PauseClock::time_point now) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
        const Entry& entry = e.second;
        return entry.pause.count() > 0 &&
               (now < entry.until || (entry.tryStarted && now < *entry.tryStarted + kTryHold));
      }));
}

}  // namespace relay
