// One sender's share of the bounds of work in flight: a quarter of each bound is kept for the
// other senders, and the bounds themselves are told apart in the reason.
#include <gtest/gtest.h>

#include "fanout/fanout_limits.hpp"

namespace relay {
namespace {

TEST(SenderShare, AQuarterOfEachBoundIsKeptForTheOthers) {
  const struct {
    std::size_t bound;
    std::size_t share;
  } cases[] = {{1, 1}, {3, 3}, {4, 3}, {7, 6}, {8, 6}, {1000, 750}, {4000, 3000}};
  for (const auto& c : cases) EXPECT_EQ(senderShare(c.bound), c.share) << c.bound;
}

TEST(SenderShare, TheReasonNamesTheBoundThatTheSenderReached) {
  FanoutLimits limits;
  limits.maxNotificationsInFlight = 8;  // share 6
  limits.maxDeliveriesInFlight = 4;     // share 3
  EXPECT_EQ(senderBusyReason(2, limits), std::nullopt);
  EXPECT_EQ(senderBusyReason(3, limits),
            "this relay runs at most 3 deliveries at once for one sender");
  limits.maxDeliveriesInFlight = 40;
  EXPECT_EQ(senderBusyReason(5, limits), std::nullopt);
  EXPECT_EQ(senderBusyReason(6, limits),
            "this relay fans out at most 6 notifications at once for one sender");
}

TEST(SenderShare, EachSenderIsCountedApartWhileItsEntriesLive) {
  FanoutsBySender senders;
  {
    const FanoutsBySender::Entry a1(senders, "10.0.0.1");
    const FanoutsBySender::Entry a2(senders, "10.0.0.1");
    const FanoutsBySender::Entry b(senders, "10.0.0.2");
    EXPECT_EQ(senders.of("10.0.0.1"), 2u);
    EXPECT_EQ(senders.of("10.0.0.2"), 1u);
    EXPECT_EQ(senders.of("10.0.0.3"), 0u);
  }
  EXPECT_EQ(senders.of("10.0.0.1"), 0u);
}

}  // namespace
}  // namespace relay
