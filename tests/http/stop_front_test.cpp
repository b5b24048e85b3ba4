/*
 * Tests a stop coordinator that has two roles: it runs hooks enrolled with it, and it calls back
 * when requests end after a stop. Calling stop runs each live enrolment's hook once. An enrolment
 * made after the stop runs its hook at once. Each Request, constructed with a pointer to the
 * front, counts as under way until it is destroyed. The callback given to stop fires once the last
 * such request ends, or at once if none is under way, unless abandon came first.
 */
#include "http/stop_front.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

TEST(StopFront, StopRunsEachEnrolledHookOnceAndSkipsEndedEnrolments) {
  StopFront front;
  std::vector<std::string> ran;
  auto listener = front.enrol([&] { ran.push_back("listener"); });
  std::optional<StopFront::Enrolment> gone = front.enrol([&] { ran.push_back("gone"); });
  auto idle = front.enrol([&] { ran.push_back("idle"); });
  // Resetting the optional ends this enrolment before the stop, so its hook must never appear in
  // ran.
  gone.reset();
  EXPECT_FALSE(front.stopping());

  front.stop([] {});
  EXPECT_TRUE(front.stopping());
  // The hooks are expected in the order they were enrolled.
  EXPECT_EQ(ran, (std::vector<std::string>{"listener", "idle"}));

  // A second stop runs no hook again, so ran keeps its two entries.
  front.stop([] {});
  EXPECT_EQ(ran.size(), 2u);
}

TEST(StopFront, EnrolmentAfterTheStopRunsItsHookAtOnce) {
  StopFront front;
  front.stop([] {});
  int ran = 0;
  // The front has already stopped, so the hook runs inside enrol itself.
  auto late = front.enrol([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(StopFront, SettledRunsOnceWhenTheLastRequestUnderWayEnds) {
  StopFront front;
  int settled = 0;
  std::optional<StopFront::Request> first(&front);
  std::optional<StopFront::Request> second(&front);
  EXPECT_EQ(front.requestsUnderWay(), 2u);

  front.stop([&] { ++settled; });
  EXPECT_EQ(settled, 0);
  first.reset();
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(front.requestsUnderWay(), 1u);
  second.reset();
  EXPECT_EQ(settled, 1);

  // A request that starts and ends after the front was complete does not call it again.
  { StopFront::Request late(&front); }
  EXPECT_EQ(settled, 1);
}

TEST(StopFront, StopWithNothingUnderWaySettlesAtOnceAndRequestsBeforeTheStopDoNot) {
  StopFront front;
  int settled = 0;
  { StopFront::Request done(&front); }
  // A request that ends before any stop has no callback to call.
  EXPECT_EQ(settled, 0);
  front.stop([&] { ++settled; });
  EXPECT_EQ(settled, 1);
}

TEST(StopFront, AbandonedWaitNeverCallsSettled) {
  StopFront front;
  int settled = 0;
  std::optional<StopFront::Request> cut(&front);
  front.stop([&] { ++settled; });
  // After abandon, the last request still brings the count to zero, but the settled callback is
  // dropped.
  front.abandon();
  cut.reset();
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(front.requestsUnderWay(), 0u);
}

}  // namespace
}  // namespace relay
