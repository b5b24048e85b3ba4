#include "agent/replay_guard.hpp"

namespace relay {

ReplayGuard::ReplayGuard(std::int64_t toleranceSeconds, std::size_t maxIds)
    : tolerance_(toleranceSeconds), maxIds_(maxIds < 1 ? 1 : maxIds) {}

ReplayGuard::Verdict ReplayGuard::check(std::string_view id, std::int64_t timestamp) const {
  if (timestamp <= floor_) return Verdict::belowFloor;
  // Heterogeneous lookup needs a transparent hash; ids are short, a copy is cheap.
  return byId_.contains(std::string(id)) ? Verdict::seen : Verdict::fresh;
}

ReplayGuard::Verdict ReplayGuard::accept(std::string_view id, std::int64_t timestamp,
                                         std::int64_t now) {
  forgetUntil(now);
  const Verdict verdict = check(id, timestamp);
  if (verdict != Verdict::fresh) return verdict;
  while (byId_.size() >= maxIds_) dropOldest();
  // The floor may have risen to this timestamp itself.
  if (timestamp <= floor_) return Verdict::belowFloor;
  const auto [kept, added] = byId_.emplace(std::string(id), timestamp);
  byTime_.emplace(timestamp, &kept->first);
  return Verdict::fresh;
}

// A delivery stamped T passes the timestamp check until T + tolerance: after that no copy of it
// can pass, and its id need not be kept.
void ReplayGuard::forgetUntil(std::int64_t now) {
  while (!byTime_.empty() && byTime_.begin()->first + tolerance_ < now) {
    byId_.erase(byId_.find(*byTime_.begin()->second));
    byTime_.erase(byTime_.begin());
  }
}

void ReplayGuard::dropOldest() {
  const auto oldest = byTime_.begin();
  if (oldest->first > floor_) floor_ = oldest->first;
  byId_.erase(byId_.find(*oldest->second));
  byTime_.erase(oldest);
}

}  // namespace relay
