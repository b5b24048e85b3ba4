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

// Deliveries one after another, each of the notification named by its body (a shared body is
// one notification's); the outcome of each and the abandoned deliveries running after it.
asio::awaitable<void> inTurn(DeliveryClient& client, std::string url,
                             std::vector<std::shared_ptr<const std::string>> bodies,
                             std::vector<std::string>& outcomes,
                             std::vector<std::size_t>& abandoned) {
  for (auto& body : bodies) {
    auto op = client.deliver(url, body);
    DeliveryOutcome got = co_await std::move(op);
    outcomes.push_back(test::describe(got));
    abandoned.push_back(client.abandoned());
  }
}

// At the bound, a notification's delivery ends the oldest abandoned delivery of another
// notification to make room, never one of its own; and abandoned deliveries have a bound of their
// own, one more ending the oldest. An ended delivery's receiver sees its connection closed.
TEST_F(DeliveryBound, AbandonedDeliveriesGiveWayToOtherNotifications) {
  const auto a = std::make_shared<const std::string>("{\"n\":\"a\"}");
  const auto b = std::make_shared<const std::string>("{\"n\":\"b\"}");
  const auto c = std::make_shared<const std::string>("{\"n\":\"c\"}");
  const std::string timedOut =
      "DeliveryTimeout after 0:00:00.100000: the delivery did not complete";
  const std::string atBound = "DeliveryError: this relay runs at most 1 deliveries at once";
  const struct {
    const char* name;
    std::size_t maxInFlight;
    std::size_t maxAbandoned;
    std::vector<std::shared_ptr<const std::string>> bodies;
    std::vector<std::string> outcomes;
    std::vector<std::size_t> abandoned;
    int connections;
  } cases[] = {
      {"its own abandoned delivery holds the place",
       1,
       SIZE_MAX,
       {a, a},
       {timedOut, atBound},
       {1, 1},
       1},
      {"another notification's gives way",
       1,
       SIZE_MAX,
       {a, b, c},
       {timedOut, timedOut, timedOut},
       {1, 1, 1},
       3},
      {"the abandoned bound ends the oldest",
       10,
       1,
       {a, b, c},
       {timedOut, timedOut, timedOut},
       {1, 1, 1},
       3},
      {"within both bounds they run on",
       10,
       10,
       {a, b, c},
       {timedOut, timedOut, timedOut},
       {1, 2, 3},
       3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedReceiver hanging([](ReceiverConnection& conn) {
      if (conn.readRequest()) conn.waitForPeerClose(10s);
    });
    DeliveryLimits limits;
    limits.wait = 100ms;
    limits.abandonAfter = 2s;
    limits.maxInFlight = k.maxInFlight;
    limits.maxAbandoned = k.maxAbandoned;
    DeliveryClient client(io, limits);
    std::vector<std::string> outcomes;
    std::vector<std::size_t> abandoned;
    runToEnd(inTurn(client, hanging.url("/hang"), k.bodies, outcomes, abandoned));
    EXPECT_EQ(outcomes, k.outcomes);
    EXPECT_EQ(abandoned, k.abandoned);
    EXPECT_TRUE(hanging.waitFinished(k.connections, 10s));
    EXPECT_EQ(hanging.accepted(), k.connections);
    EXPECT_EQ(client.inFlight(), 0u);
  }
}

}  // namespace
}  // namespace relay
