// When the receiver registers again, and how it backs off while registering fails.
#pragma once

#include <chrono>
#include <cstdint>

namespace relay {

// The refresh period for a relay whose staleness threshold is `staleAfterMinutes`: half the
// threshold, at most 60 s and at least 5 s (a threshold of 0 or below gives 5 s).
std::chrono::milliseconds refreshFromStaleMinutes(std::int64_t staleAfterMinutes);

// The waits between failed registrations: 1 s, then doubled after each failure, never more than
// the cap. The cap is the refresh period, so a relay that comes back is found within one period.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds cap) : cap_(cap) {}

  // The wait before the next attempt; each call doubles the following one.
  std::chrono::milliseconds next();
  void reset() { failures_ = 0; }
  void setCap(std::chrono::milliseconds cap) { cap_ = cap; }
  int failures() const { return failures_; }

 private:
  std::chrono::milliseconds cap_;
  int failures_ = 0;
};

}  // namespace relay
