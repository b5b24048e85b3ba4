// How many deliveries one notification runs at once: its concurrency, its fair share of the bound
// of deliveries in flight, room kept for one delivery of every other fan-out, and the sender's
// share.
#include "fanout/delivery_window.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace relay {
namespace {

TEST(DeliveryWindow, OneMoreOnlyWithinConcurrencyShareAndRoomKept) {
  const struct {
    const char* what;
    WindowState state;
    bool may;
  } cases[] = {
      // running, concurrency, bound, fan-outs, deliveries, sender's fan-outs, sender's deliveries
      {"the one delivery of sequential delivery", {0, 1, 4000, 1, 0, 1, 0}, true},
      {"the one delivery, even with the bound full", {0, 64, 10, 3, 10, 1, 8}, true},
      {"concurrency 1 never runs two", {1, 1, 4000, 1, 1, 1, 1}, false},
      {"below its concurrency", {63, 64, 4000, 1, 63, 1, 63}, true},
      {"at its concurrency", {64, 64, 4000, 1, 64, 1, 64}, false},
      // One sender alone: the sender's share, three quarters of the bound (8 of 10).
      {"alone, up to the sender's share", {7, 64, 10, 1, 7, 1, 7}, true},
      {"alone, at the sender's share", {8, 64, 10, 1, 8, 1, 8}, false},
      {"two fan-outs: half the bound each", {49, 64, 100, 2, 50, 1, 49}, true},
      {"two fan-outs: not above half", {50, 64, 100, 2, 51, 1, 50}, false},
      {"a share below 1 is 1", {1, 64, 10, 20, 10, 1, 1}, false},
      // 97 of 100 run (the others started theirs when fewer fan-outs were under way), and 3
      // other fan-outs may each need one: one more would take their room.
      {"room for the others' one delivery", {20, 64, 100, 4, 97, 1, 20}, false},
      {"room for the others, and one more", {20, 64, 100, 4, 96, 1, 20}, true},
      // The sender's share of 100 is 75: its 2 other fan-outs keep room within it.
      {"the sender's share, its other fan-outs' room kept", {20, 64, 100, 3, 73, 3, 73}, false},
      {"within the sender's share", {20, 64, 100, 3, 72, 3, 72}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayStartAnother(c.state), c.may) << c.what;
  }
}

TEST(DeliveryWindow, FairShareIsTheBoundOverTheFanoutsAtLeastOne) {
  const struct {
    std::size_t bound, fanouts, share;
  } cases[] = {{4000, 1, 4000}, {4000, 3, 1333}, {4000, 4000, 1}, {3, 10, 1}, {10, 0, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(fairShare(c.bound, c.fanouts), c.share) << c.bound << " / " << c.fanouts;
  }
}

TEST(DeliveryWindow, RunningDeliveriesAreCountedInAllAndBySender) {
  RunningDeliveries running;
  {
    const RunningDeliveries::Entry a1(running, "10.0.0.1");
    {
      const RunningDeliveries::Entry a2(running, "10.0.0.1");
      const RunningDeliveries::Entry b(running, "10.0.0.2");
      // Many senders at once: the map grows while the first entries still live.
      std::vector<std::unique_ptr<RunningDeliveries::Entry>> many;
      for (int i = 0; i < 200; ++i) {
        many.push_back(
            std::make_unique<RunningDeliveries::Entry>(running, "10.1.0." + std::to_string(i)));
      }
      EXPECT_EQ(running.total(), 203u);
      EXPECT_EQ(running.of("10.0.0.1"), 2u);
      EXPECT_EQ(running.of("10.0.0.2"), 1u);
      EXPECT_EQ(running.of("10.1.0.7"), 1u);
    }
    EXPECT_EQ(running.total(), 1u);
    EXPECT_EQ(running.of("10.0.0.1"), 1u);
    EXPECT_EQ(running.of("10.0.0.2"), 0u);
  }
  EXPECT_EQ(running.total(), 0u);
  EXPECT_EQ(running.of("10.0.0.1"), 0u);
}

}  // namespace
}  // namespace relay
