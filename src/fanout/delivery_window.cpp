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
    : set_(set), count_(&*set.bySender_.try_emplace(sender, 0).first) {
  ++count_->second;
  ++set_.total_;
}

RunningDeliveries::Entry::~Entry() {
  --set_.total_;
  if (--count_->second == 0) set_.bySender_.erase(set_.bySender_.find(count_->first));
}

std::size_t RunningDeliveries::of(const std::string& sender) const {
  const auto it = bySender_.find(sender);
  return it == bySender_.end() ? 0 : it->second;
}

}  // namespace relay
