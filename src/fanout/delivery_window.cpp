#include "fanout/delivery_window.hpp"

#include <algorithm>

#include "fanout/fanout_limits.hpp"

namespace relay {

std::size_t fairShare(std::size_t bound, std::size_t fanouts) {
  return std::max<std::size_t>(1, bound / std::max<std::size_t>(1, fanouts));
}

bool mayStartAnother(const WindowState& s) {
  if (s.running == 0) return true;
  if (s.running >= s.concurrency) return false;
  if (s.running >= fairShare(s.bound, s.fanouts)) return false;
  // One more, and room for one of each other fan-out under way.
  const std::size_t others = s.fanouts > 0 ? s.fanouts - 1 : 0;
  if (s.deliveries + 1 + others > s.bound) return false;
  const std::size_t sendersOthers = s.senderFanouts > 0 ? s.senderFanouts - 1 : 0;
  return s.senderDeliveries + 1 + sendersOthers <= senderShare(s.bound);
}

RunningDeliveries::Entry::Entry(RunningDeliveries& set, const std::string& sender)
    : set_(set), sender_(sender) {
  ++set_.bySender_[sender_];
  ++set_.total_;
}

RunningDeliveries::Entry::~Entry() {
  // Not found only when the relay is torn down with fan-outs still under way.
  auto it = set_.bySender_.find(sender_);
  if (it == set_.bySender_.end()) return;
  --set_.total_;
  if (--it->second == 0) set_.bySender_.erase(it);
}

std::size_t RunningDeliveries::of(const std::string& sender) const {
  const auto it = bySender_.find(sender);
  return it == bySender_.end() ? 0 : it->second;
}

}  // namespace relay
