#include "agent/refresh_period.hpp"

#include <algorithm>

namespace relay {

using std::chrono::milliseconds;

milliseconds refreshFromStaleMinutes(std::int64_t staleAfterMinutes) {
  constexpr std::int64_t kMin = 5'000;
  constexpr std::int64_t kMax = 60'000;
  if (staleAfterMinutes <= 0) return milliseconds(kMin);
  // Above this the half is far beyond the maximum anyway; the test keeps the product in range.
  if (staleAfterMinutes > 1'000'000) return milliseconds(kMax);
  return milliseconds(std::clamp(staleAfterMinutes * 30'000, kMin, kMax));
}

milliseconds Backoff::next() {
  const int shift = std::min(failures_, 30);
  ++failures_;
  const milliseconds wait(std::int64_t{1000} << shift);
  return std::min(wait, cap_);
}

}  // namespace relay
