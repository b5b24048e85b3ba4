#include "core/source_minute_gate.hpp"

#include <iterator>

namespace relay {

bool SourceMinuteGate::admit(std::string_view source, Clock::time_point now) {
  const std::string key(source);
  const auto found = lastRecord_.find(key);
  if (found != lastRecord_.end()) {
    if (now - found->second < kWindow) return false;
    found->second = now;
    return true;
  }
  if (lastRecord_.size() >= kMaxSources) forgetOlderThan(now - kWindow);
  if (lastRecord_.size() >= kMaxSources) return false;
  lastRecord_.emplace(key, now);
  return true;
}

void SourceMinuteGate::forgetOlderThan(Clock::time_point cutoff) {
  for (auto it = lastRecord_.begin(); it != lastRecord_.end();) {
    it = it->second <= cutoff ? lastRecord_.erase(it) : std::next(it);
  }
}

}  // namespace relay
