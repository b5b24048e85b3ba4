// The pause table's rules on a clock the test moves: what counts as a failure, the pause, the one
// try after it, the doubling and its cap, and what ends a pause.
#include "fanout/receiver_pauses.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using std::chrono::seconds;

const DeliveryOutcome kTimedOut = DeliveryFailure{"DeliveryTimeout", NoAnswer::timedOut};
const DeliveryOutcome kRefused = DeliveryFailure{"refused", NoAnswer::unreachable};
const DeliveryOutcome kTls = DeliveryFailure{"tls", NoAnswer::tls};
const DeliveryOutcome kTooLarge = DeliveryFailure{"Answer body exceeds", NoAnswer::none};
const DeliveryOutcome kAnswered500 = DeliveryAnswer{500, {}, "", nullptr};

struct PausesTest : ::testing::Test {
  ReceiverPauses pauses{PauseSettings{3, seconds(10)}};
  PauseClock::time_point now{};
};

TEST_F(PausesTest, OnlyFailuresWithoutAnAnswerCountAndAnAnswerResets) {
  const struct {
    std::vector<DeliveryOutcome> outcomes;
    bool paused;
  } cases[] = {
      {{kTimedOut, kRefused, kTls}, true},
      {{kTimedOut, kRefused}, false},
      {{kTimedOut, kTooLarge, kRefused, kTooLarge, kTls}, true},  // neither counts nor resets
      {{kTimedOut, kRefused, kAnswered500, kTls}, false},         // any answer resets
      {{kTooLarge, kTooLarge, kTooLarge, kTooLarge}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string url = "http://r/" + std::to_string(n++);
    std::optional<Pause> last;
    for (const auto& outcome : c.outcomes) last = pauses.ended(url, outcome, now);
    EXPECT_EQ(last.has_value(), c.paused) << url;
    EXPECT_EQ(pauses.check(url, now).has_value(), c.paused) << url;
  }
}

TEST_F(PausesTest, OneTryAfterThePauseThenDoublingUpToTheCap) {
  const std::string url = "http://r/";
  for (int i = 0; i < 3; ++i) pauses.ended(url, kRefused, now);
  auto pause = pauses.check(url, now);
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->until, now + seconds(10));
  EXPECT_EQ(pause->failures, 3u);
  EXPECT_EQ(pause->lastFailure, "refused");
  EXPECT_EQ(pauses.pausedAt(now), 1u);

  seconds expected{10};
  for (int round = 0; round < 12; ++round) {
    now += expected;
    EXPECT_FALSE(pauses.check(url, now)) << "the try";
    const auto other = pauses.check(url, now);
    ASSERT_TRUE(other) << "others wait for the try";
    EXPECT_TRUE(other->trying);
    EXPECT_EQ(pauses.pausedAt(now), 1u);
    const auto again = pauses.ended(url, kTimedOut, now);
    ASSERT_TRUE(again);
    expected = std::min(expected * 2, kPauseCap);
    EXPECT_EQ(again->until, now + expected) << round;
  }
  EXPECT_EQ(expected, kPauseCap);

  now += expected;
  EXPECT_FALSE(pauses.check(url, now));
  EXPECT_FALSE(pauses.ended(url, kAnswered500, now));
  EXPECT_FALSE(pauses.check(url, now));
  EXPECT_EQ(pauses.entries(), 0u);
}

TEST_F(PausesTest, ATryWhoseOutcomeNeverComesHoldsOthersOnlySoLong) {
  const std::string url = "http://r/";
  for (int i = 0; i < 3; ++i) pauses.ended(url, kRefused, now);
  now += seconds(10);
  EXPECT_FALSE(pauses.check(url, now));
  EXPECT_TRUE(pauses.check(url, now + kTryHold - seconds(1)));
  EXPECT_FALSE(pauses.check(url, now + kTryHold));
}

TEST_F(PausesTest, ForgettingAndKeepingOnlyRegisteredUrls) {
  for (const char* url : {"a", "b", "c"}) {
    for (int i = 0; i < 3; ++i) pauses.ended(url, kRefused, now);
  }
  pauses.forget("a");
  EXPECT_FALSE(pauses.check("a", now));
  pauses.keepOnly([](const std::string& url) { return url == "c"; });
  EXPECT_FALSE(pauses.check("b", now));
  EXPECT_TRUE(pauses.check("c", now));
  EXPECT_EQ(pauses.entries(), 1u);
}

TEST(Pauses, OffPausesNothing) {
  ReceiverPauses off{PauseSettings{0, seconds(10)}};
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(off.ended("u", kRefused, {}));
  EXPECT_FALSE(off.check("u", {}));
  EXPECT_EQ(off.entries(), 0u);
}

}  // namespace
}  // namespace relay
