#include "http/body_pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = BodyClock::Clock;

struct Arrival {
  Clock::duration at;  // from the start of the reading
  std::uint64_t bytes;
};

// Reads as the session does: each read begins when the previous one ended, with the time limit
// that the clock gives; gives when the reading was cut (from its start), or none when every
// arrival came in time.
std::optional<Clock::duration> cutAt(const BodyPace& pace, const std::vector<Arrival>& arrivals,
                                     Clock::duration readLimit = 60s) {
  const Clock::time_point start{};
  BodyClock clock(pace, readLimit, start);
  Clock::time_point readBegun = start;
  for (const Arrival& arrival : arrivals) {
    const Clock::time_point expires = readBegun + clock.nextRead(readBegun);
    if (expires < start + arrival.at) return expires - start;
    clock.arrived(arrival.bytes, start + arrival.at);
    readBegun = start + arrival.at;
  }
  return std::nullopt;
}

// `count` arrivals of `bytes`, one every `every`, the first at `first`.
std::vector<Arrival> steady(Clock::duration first, Clock::duration every, int count,
                            std::uint64_t bytes) {
  std::vector<Arrival> arrivals;
  for (int i = 0; i < count; ++i) arrivals.push_back({first + i * every, bytes});
  return arrivals;
}

std::vector<Arrival> then(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BodyPace, CutsTricklersAndNeverAClientThatKeepsTheRate) {
  const BodyPace pace{10s, 1000};
  const struct {
    std::string name;
    BodyPace pace;
    std::vector<Arrival> arrivals;
    std::optional<Clock::duration> cut;
  } cases[] = {
      {"a body sent at once", pace, {{1ms, 16 * 1024 * 1024}}, std::nullopt},
      {"exactly the rate for ten minutes", pace, steady(1s, 1s, 600, 1000), std::nullopt},
      // Each tenth of the rate adds 0.1 s to the grace: cut once the clock passes it.
      {"a tenth of the rate", pace, steady(0s, 1s, 100, 100), 11s + 200ms},
      {"nothing at all: cut at the end of the grace", pace, {{11s, 1}}, 10s},
      {"a byte every 5 s: cut a few ms after the grace", pace, steady(5s, 5s, 100, 1), 10s + 2ms},
      // 1 MB earns 1,000 s, but no more than one read time limit is banked.
      {"a burst, then a byte every 50 s", pace, then({{2s, 1'000'000}}, steady(52s, 50s, 10, 1)),
       62s + 1ms},
      {"a burst, then nothing", pace, {{2s, 1'000'000}, {200s, 1}}, 62s},
      // Keeping exactly the rate banks only the grace; twice the rate banks the most there is.
      {"a stall after keeping exactly the rate", pace,
       then(steady(0s, 1s, 100, 1000), {{200s, 1000}}), 110s},
      {"a stall after keeping twice the rate", pace,
       then(steady(0s, 1s, 100, 2000), {{200s, 1000}}), 99s + 60s},
      // With no rate, only the read time limit counts, as before the pace.
      {"no rate: a byte every 50 s for an hour", BodyPace{10s, 0}, steady(50s, 50s, 72, 1),
       std::nullopt},
      {"no rate: a stall of 61 s", BodyPace{10s, 0}, {{61s, 1}}, 60s},
      // A grace longer than the read time limit: each read still has that limit, and the byte
      // at 59 s earns nothing past the end of the grace, as at most 60 s are banked.
      {"a long grace", BodyPace{120s, 1000}, {{59s, 1}, {118s, 1}, {200s, 1}}, 120s + 1ms},
      {"a long grace, a read that waits too long", BodyPace{120s, 1000}, {{61s, 1}}, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = cutAt(c.pace, c.arrivals);
    ASSERT_EQ(cut.has_value(), c.cut.has_value())
        << (cut ? std::chrono::duration_cast<std::chrono::milliseconds>(*cut).count() : -1);
    if (cut) {
      EXPECT_EQ(*cut, *c.cut);
    }
  }
}

TEST(BodyPace, ThePaceBindsOnlyWhenItEndsTheReadBeforeTheReadTimeLimit) {
  const Clock::time_point start{};
  BodyClock paced(BodyPace{10s, 1000}, 60s, start);
  EXPECT_TRUE(paced.paceBinds(start));
  EXPECT_EQ(paced.nextRead(start + 4s), 6s);
  paced.arrived(1'000'000, start + 5s);
  EXPECT_FALSE(paced.paceBinds(start + 5s));  // 60 s banked: the read time limit ends it first
  EXPECT_EQ(paced.nextRead(start + 5s), 60s);
  EXPECT_TRUE(paced.paceBinds(start + 6s));
  EXPECT_EQ(paced.nextRead(start + 100s), 0s);

  BodyClock unpaced(BodyPace{10s, 0}, 60s, start);
  EXPECT_FALSE(unpaced.paceBinds(start + 100s));
  EXPECT_EQ(unpaced.nextRead(start + 100s), 60s);
}

}  // namespace
}  // namespace relay
