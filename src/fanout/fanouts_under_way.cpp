#include "fanout/fanouts_under_way.hpp"

#include <functional>
#include <string>

namespace relay {
namespace {

std::size_t contentHash(const wire::ForwardedPayload& n) {
  const std::hash<std::string_view> text;
  std::size_t h = std::hash<std::int64_t>{}(n.timeoutMs);
  for (std::string_view part : {std::string_view(n.title), std::string_view(n.body),
                                std::string_view(n.app), std::string_view(n.icon)}) {
    h = h * 1'000'003 ^ text(part) ^ (part.size() << 1);
  }
  return h;
}

bool sameContent(const wire::ForwardedPayload& a, const wire::ForwardedPayload& b) {
  return a.title == b.title && a.body == b.body && a.app == b.app && a.icon == b.icon &&
         a.timeoutMs == b.timeoutMs;
}

}  // namespace

FanoutsUnderWay::Entry::Entry(FanoutsUnderWay& set, const wire::ForwardedPayload& notification)
    : set_(set), notification_(notification), hash_(contentHash(notification)) {
  set_.entries_.emplace(hash_, &notification_);
}

FanoutsUnderWay::Entry::~Entry() {
  auto [first, last] = set_.entries_.equal_range(hash_);
  for (auto it = first; it != last; ++it) {
    if (it->second == &notification_) {
      set_.entries_.erase(it);
      return;
    }
  }
}

bool FanoutsUnderWay::contains(const wire::ForwardedPayload& notification) const {
  auto [first, last] = entries_.equal_range(contentHash(notification));
  for (auto it = first; it != last; ++it) {
    if (sameContent(*it->second, notification)) return true;
  }
  return false;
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
