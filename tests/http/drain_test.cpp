/*
 * Exercises Drain: stop runs every hook still enrolled once, in enrolment order, and makes
 * stopping() true. A hook enrolled after the stop runs at once. The callback given to stop waits
 * until no Request is under way, and abandon() cancels that wait.
 */
#include "http/drain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

TEST(Drain, StopRunsEachEnrolledHookOnceAndSkipsEndedEnrolments) {
  Drain drain;
  std::vector<std::string> ran;
  auto listener = drain.enrol([&] { ran.push_back("listener"); });
  std::optional<Drain::Enrolment> gone = drain.enrol([&] { ran.push_back("gone"); });
  auto idle = drain.enrol([&] { ran.push_back("idle"); });
  // Ending an enrolment before the stop withdraws its hook, so "gone" never runs.
  gone.reset();
  EXPECT_FALSE(drain.stopping());

  drain.stop([] {});
  EXPECT_TRUE(drain.stopping());
  EXPECT_EQ(ran, (std::vector<std::string>{"listener", "idle"}));

  // A second stop runs no hook again, so the count stays at two.
  drain.stop([] {});
  EXPECT_EQ(ran.size(), 2u);
}

TEST(Drain, EnrolmentAfterTheStopRunsItsHookAtOnce) {
  Drain drain;
  drain.stop([] {});
  int ran = 0;
  auto late = drain.enrol([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(Drain, DrainedRunsOnceWhenTheLastRequestUnderWayEnds) {
  Drain drain;
  int drained = 0;
  // A Request counts as under way from construction to destruction; optional lets each one end at
  // a chosen point.
  std::optional<Drain::Request> first(&drain);
  std::optional<Drain::Request> second(&drain);
  EXPECT_EQ(drain.requestsUnderWay(), 2u);

  drain.stop([&] { ++drained; });
  EXPECT_EQ(drained, 0);
  first.reset();
  EXPECT_EQ(drained, 0);
  EXPECT_EQ(drain.requestsUnderWay(), 1u);
  second.reset();
  EXPECT_EQ(drained, 1);

  // A request that starts and ends after the drain was complete does not call it again.
  { Drain::Request late(&drain); }
  EXPECT_EQ(drained, 1);
}

TEST(Drain, StopWithNothingUnderWayDrainsAtOnceAndRequestsBeforeTheStopDoNot) {
  Drain drain;
  int drained = 0;
  { Drain::Request done(&drain); }
  EXPECT_EQ(drained, 0);
  drain.stop([&] { ++drained; });
  EXPECT_EQ(drained, 1);
}

TEST(Drain, AbandonedWaitNeverCallsDrained) {
  Drain drain;
  int drained = 0;
  std::optional<Drain::Request> cut(&drain);
  drain.stop([&] { ++drained; });
  // After abandon, the count still falls to zero, but the callback is dropped.
  drain.abandon();
  cut.reset();
  EXPECT_EQ(drained, 0);
  EXPECT_EQ(drain.requestsUnderWay(), 0u);
}

}  // namespace
}  // namespace relay
