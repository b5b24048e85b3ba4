#include "fanout/fanouts_under_way.hpp"

namespace relay {

FanoutsUnderWay::Entry::Entry(FanoutsUnderWay& set, std::string_view content)
    : set_(set), content_(content) {
  set_.entries_.insert(content_);
}

FanoutsUnderWay::Entry::Entry(FanoutsUnderWay& set, const wire::ForwardedPayload& notification)
    : set_(set), owned_(wire::writeForwardedContent(notification)), content_(owned_) {
  set_.entries_.insert(content_);
}

FanoutsUnderWay::Entry::~Entry() {
  // Its own view, not an equal one: that one's text outlives this entry's.
  auto [first, last] = set_.entries_.equal_range(content_);
  for (auto it = first; it != last; ++it) {
    if (it->data() == content_.data()) {
      set_.entries_.erase(it);
      return;
    }
  }
}

bool FanoutsUnderWay::contains(std::string_view content) const {
  return entries_.contains(content);
}

bool FanoutsUnderWay::contains(const wire::ForwardedPayload& notification) const {
  return contains(wire::writeForwardedContent(notification));
}

bool isRelayAgent(std::string_view userAgent) {
  return userAgent.starts_with(kRelayAgentPrefix);
}

LoopSigns loopSigns(const HandlerRequest& request, const boost::json::object& body,
                    bool fromOwnDelivery) {
  LoopSigns signs;
  signs.fromOwnDelivery = fromOwnDelivery;
  if (auto agent = request.headers.get("user-agent")) signs.sentByRelay = isRelayAgent(*agent);
  if (const auto* meta = body.if_contains("meta"); meta && meta->is_object()) {
    if (const auto* agent = meta->get_object().if_contains("user_agent");
        agent && agent->is_string()) {
      signs.forwardedByRelay = isRelayAgent(agent->get_string());
    }
  }
  return signs;
}

bool isLoop(bool contentUnderWay, const LoopSigns& signs) {
  return contentUnderWay &&
         (signs.fromOwnDelivery || (signs.sentByRelay && signs.forwardedByRelay));
}

}  // namespace relay
