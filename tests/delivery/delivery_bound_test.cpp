// The bound on deliveries in flight: abandoned deliveries count until their transfers end, unless
// they have a bound of their own.
#include <gtest/gtest.h>

#include "delivery/delivery_support.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;

asio::awaitable<void> twoDeliveries(DeliveryClient& client, std::string url,
                                    std::vector<DeliveryOutcome>& outcomes,
                                    std::vector<std::size_t>& inFlight, Gate& gate) {
  for (int i = 0; i < 2; ++i) {
    auto op = client.deliver(url, "{}");
    DeliveryOutcome got = co_await std::move(op);
    outcomes.push_back(std::move(got));
    inFlight.push_back(client.inFlight());
  }
  gate.open();
}

using DeliveryBound = test::DeliveryFixture;

TEST_F(DeliveryBound, ADeliveryPastTheBoundFailsAtOnceUntilAnAbandonedOneEnds) {
  Gate gate;
  ScriptedReceiver held([&gate](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    gate.wait(10s);
    c.send(test::answerBytes(200, {}, ""));
  });
  DeliveryLimits limits;
  limits.wait = 100ms;
  limits.maxInFlight = 1;
  DeliveryClient client(io, limits);

  std::vector<DeliveryOutcome> outcomes;
  std::vector<std::size_t> inFlight;
  runToEnd(twoDeliveries(client, held.url("/held"), outcomes, inFlight, gate));

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(test::describe(outcomes[0]),
            "DeliveryTimeout after 0:00:00.100000: the delivery did not complete");
  EXPECT_EQ(test::describe(outcomes[1]),
            "DeliveryError: this relay runs at most 1 deliveries at once");
  EXPECT_EQ(inFlight, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(client.inFlight(), 0u);
  EXPECT_EQ(held.accepted(), 1);
}

asio::awaitable<void> threeAbandoned(DeliveryClient& client, std::string url,
                                     std::vector<std::string>& outcomes,
                                     std::vector<std::size_t>& abandoned) {
  for (int i = 0; i < 3; ++i) {
    auto op = client.deliver(url, "{}");
    DeliveryOutcome got = co_await std::move(op);
    outcomes.push_back(test::describe(got));
    abandoned.push_back(client.abandoned());
  }
}

// With a bound of their own, abandoned deliveries leave the bound of deliveries waited for, and
// one more abandoned ends the oldest: its receiver sees the connection closed.
TEST_F(DeliveryBound, AbandonedDeliveriesHaveTheirOwnBoundAndTheOldestIsEnded) {
  ScriptedReceiver hanging([](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    c.waitForPeerClose(10s);
  });
  DeliveryLimits limits;
  limits.wait = 100ms;
  limits.abandonAfter = 3s;
  limits.maxInFlight = 1;
  limits.maxAbandoned = 1;
  DeliveryClient client(io, limits);

  std::vector<std::string> outcomes;
  std::vector<std::size_t> abandoned;
  runToEnd(threeAbandoned(client, hanging.url("/hang"), outcomes, abandoned));

  const std::string timedOut =
      "DeliveryTimeout after 0:00:00.100000: the delivery did not complete";
  EXPECT_EQ(outcomes, (std::vector<std::string>{timedOut, timedOut, timedOut}));
  EXPECT_EQ(abandoned, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(hanging.accepted(), 3);
  EXPECT_TRUE(hanging.waitFinished(3, 10s));
  EXPECT_EQ(hanging.closedByClient(), 3);
  EXPECT_EQ(client.inFlight(), 0u);
}

}  // namespace
}  // namespace relay
