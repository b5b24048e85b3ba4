#include "http/body_pace.hpp"

#include <algorithm>
#include <limits>

namespace relay {

BodyClock::BodyClock(const BodyPace& pace, Clock::duration readLimit, Clock::time_point start)
    : pace_(pace), readLimit_(readLimit), graceEnd_(start + pace.grace), deadline_(graceEnd_) {}

BodyClock::Clock::duration BodyClock::nextRead(Clock::time_point now) const {
  if (pace_.minBytesPerSecond == 0) return readLimit_;
  return std::clamp<Clock::duration>(deadline_ - now, Clock::duration::zero(), readLimit_);
}

bool BodyClock::paceBinds(Clock::time_point now) const {
  return pace_.minBytesPerSecond != 0 && deadline_ - now < readLimit_;
}

void BodyClock::arrived(std::uint64_t bytes, Clock::time_point now) {
  if (pace_.minBytesPerSecond == 0 || bytes == 0) return;
  // A body is at most a few tens of MiB: bytes times 10^9 stays far inside 64 bits; the cap
  // below only guards the arithmetic.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000;
  const std::uint64_t counted = std::min(bytes, kLargest);
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(counted * 1'000'000'000 / pace_.minBytesPerSecond));
  const Clock::time_point banked = std::max(now + readLimit_, graceEnd_);
  deadline_ = std::min(deadline_ + earned, banked);
}

}  // namespace relay
