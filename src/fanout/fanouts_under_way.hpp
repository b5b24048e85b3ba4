// The notifications this relay is fanning out right now, and the test that tells a notification
// coming back to the relay that is still delivering it (a loop) from a new one.
//
// A fan-out is known by its notification's content: title, body, app, icon and timeout_ms, the
// members every relay forwards unchanged. A /notify is taken for a loop only when its content
// matches a fan-out under way here AND it comes from a relay's own delivery:
//   - directly: it arrives on the connection of one of this relay's deliveries in flight, or
//   - through other relays: it was sent by a relay (its user-agent is "notification-relay/…")
//     and the notification it carries had been forwarded by a relay before (its "meta"
//     "user_agent" is a relay's too).
// A sender posting the same text again, or a relay forwarding it on behalf of a sender, is
// never a loop: neither carries a relay's user-agent in both places.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/request.hpp"
#include "wire/forwarded_payload.hpp"

namespace relay {

class FanoutsUnderWay {
 public:
  // Marks one fan-out under way for as long as it lives.
  class Entry {
   public:
    // `content` is the notification's content text (wire::writeForwardedContent, or
    // wire::forwardedContentOf its payload's text), held elsewhere for as long as the entry.
    Entry(FanoutsUnderWay& set, std::string_view content);
    // Keeps its own copy of the notification's content text.
    Entry(FanoutsUnderWay& set, const wire::ForwardedPayload& notification);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    FanoutsUnderWay& set_;
    std::string owned_;
    std::string_view content_;
  };

  // Whether a fan-out of the same content is under way.
  bool contains(std::string_view content) const;
  bool contains(const wire::ForwardedPayload& notification) const;
  // Fan-outs under way.
  std::size_t size() const { return entries_.size(); }

 private:
  // Views of the content text of each fan-out, which lives as long as its Entry.
  std::unordered_multiset<std::string_view> entries_;
};

// The product part of the user-agent of every relay's deliveries.
inline constexpr std::string_view kRelayAgentPrefix = "notification-relay/";

bool isRelayAgent(std::string_view userAgent);

// The request's part in the loop test, content aside.
struct LoopSigns {
  bool fromOwnDelivery = false;   // on one of this relay's delivery connections
  bool sentByRelay = false;       // user-agent header is a relay's
  bool forwardedByRelay = false;  // the body's "meta"."user_agent" is a relay's
};

LoopSigns loopSigns(const HandlerRequest& request, const boost::json::object& body,
                    bool fromOwnDelivery);

// A notification whose content is under way here, with these signs, is a loop.
bool isLoop(bool contentUnderWay, const LoopSigns& signs);

}  // namespace relay
