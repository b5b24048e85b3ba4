#include "fanout/fanouts_under_way.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "codec/json.hpp"

namespace relay {
namespace {

wire::ForwardedPayload note(std::string title, std::string body = "b",
                            std::int64_t timeoutMs = 5000) {
  wire::ForwardedPayload n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.app = "Proxy";
  n.timeoutMs = timeoutMs;
  return n;
}

TEST(FanoutsUnderWay, MatchesOnEveryContentFieldWhileTheEntryLives) {
  FanoutsUnderWay set;
  const wire::ForwardedPayload x = note("x");
  {
    const FanoutsUnderWay::Entry first(set, x);
    const FanoutsUnderWay::Entry second(set, x);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(note("x")));
    for (const wire::ForwardedPayload& other : {note("y"), note("x", "c"), note("x", "b", 5001)}) {
      EXPECT_FALSE(set.contains(other)) << other.title << other.body << other.timeoutMs;
    }
    wire::ForwardedPayload otherIcon = note("x");
    otherIcon.icon = "i";
    EXPECT_FALSE(set.contains(otherIcon));
  }
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(x));
}

TEST(LoopSigns, OnlyARelaysOwnDeliveryOfANotificationUnderWayIsALoop) {
  const struct {
    const char* name;
    std::optional<std::string> agent;
    std::string body;
    bool ownConnection;
    bool contentUnderWay;
    bool loop;
  } cases[] = {
      {"direct: own connection", "notification-relay/0.1.0", R"({"meta":{"user_agent":"curl/8"}})",
       true, true, true},
      {"through another relay", "notification-relay/0.1.0",
       R"({"meta":{"user_agent":"notification-relay/0.2.0"}})", false, true, true},
      {"relay forwarding a sender's notification", "notification-relay/0.1.0",
       R"({"meta":{"user_agent":"curl/8"}})", false, true, false},
      {"relay forwarding, meta null", "notification-relay/0.1.0", R"({"meta":{"user_agent":null}})",
       false, true, false},
      {"sender posting the same text again", "curl/8", R"({})", false, true, false},
      {"send command", "notification-send/0.1.0",
       R"({"meta":{"user_agent":"notification-relay/0.1.0"}})", false, true, false},
      {"no user-agent", std::nullopt, R"({"meta":"notification-relay/0.1.0"})", false, true, false},
      {"relay signs, other content", "notification-relay/0.1.0",
       R"({"meta":{"user_agent":"notification-relay/0.1.0"}})", true, false, false},
  };
  for (const auto& c : cases) {
    HandlerRequest request;
    if (c.agent) request.headers.add("User-Agent", *c.agent);
    const LoopSigns signs = loopSigns(request, parseJson(c.body).as_object(), c.ownConnection);
    EXPECT_EQ(isLoop(c.contentUnderWay, signs), c.loop) << c.name;
  }
}

}  // namespace
}  // namespace relay
