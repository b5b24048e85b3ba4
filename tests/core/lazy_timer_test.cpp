#include "core/lazy_timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = LazyTimer::Clock;

constexpr auto kLinger = 50ms;

TEST(LazyTimer, RunsDueOnceAtTheDeadlineSetLast) {
  // Offsets from the start at which the deadline is set (in order), and when `due` must run.
  const struct {
    const char* name;
    std::vector<std::chrono::milliseconds> deadlines;
    std::optional<std::chrono::milliseconds> due;
  } cases[] = {
      {"one deadline", {120ms}, 120ms},
      {"moved earlier", {400ms, 120ms}, 120ms},
      {"moved later: the early arming goes off first and arms again", {120ms, 300ms}, 300ms},
      {"in the past", {-5ms}, 0ms},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::vector<Clock::time_point> ran;
    LazyTimer timer(io, kLinger, [&ran] { ran.push_back(Clock::now()); });
    const auto start = Clock::now();
    for (auto d : c.deadlines) timer.expireAt(start + d);
    io.run();
    ASSERT_EQ(ran.size(), 1u) << c.name;
    EXPECT_GE(ran.front() - start, *c.due) << c.name;
    EXPECT_FALSE(timer.deadline()) << c.name;
  }
}

TEST(LazyTimer, ClearedDeadlineNeverRunsAndTheLoopEndsSoon) {
  asio::io_context io;
  bool ran = false;
  LazyTimer timer(io, kLinger, [&ran] { ran = true; });
  const auto start = Clock::now();
  timer.expireAt(start + 60s);
  timer.clear();
  io.run();
  EXPECT_FALSE(ran);
  // The loop waited out the linger, not the minute of the cleared deadline.
  EXPECT_LT(Clock::now() - start, 30s);
}

// What a sequence of deliveries does with its timer: a deadline a little later than the last
// one, then cleared when the delivery ends, over and over.
void setAndClear(LazyTimer& timer, asio::steady_timer& pace, int left) {
  if (left == 0) return;
  timer.expireAt(Clock::now() + 30s);
  timer.clear();
  pace.expires_after(1ms);
  pace.async_wait(
      [&timer, &pace, left](boost::system::error_code) { setAndClear(timer, pace, left - 1); });
}

TEST(LazyTimer, ASequenceOfLaterDeadlinesArmsTheLoopsTimerRarely) {
  asio::io_context io;
  bool ran = false;
  LazyTimer timer(io, kLinger, [&ran] { ran = true; });
  asio::steady_timer pace(io);
  constexpr int kDeadlines = 200;
  const auto start = Clock::now();
  setAndClear(timer, pace, kDeadlines);
  io.run();
  const auto took = Clock::now() - start;
  EXPECT_FALSE(ran);
  // Armed about twice per linger period that the sequence lasted, where a timer armed for each
  // deadline would be armed 200 times.
  const auto periods = static_cast<std::size_t>(took / kLinger) + 2;
  EXPECT_LE(timer.arms(), 2 * periods) << "over " << periods << " periods";
}

TEST(LazyTimer, DueMaySetTheNextDeadline) {
  asio::io_context io;
  int runs = 0;
  std::optional<LazyTimer> timer;
  timer.emplace(io, kLinger, [&] {
    if (++runs < 3) timer->expireAt(Clock::now() + 20ms);
  });
  const auto start = Clock::now();
  timer->expireAt(start + 20ms);
  io.run();
  EXPECT_EQ(runs, 3);
  EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(LazyTimer, DestroyedTimerNeverRuns) {
  asio::io_context io;
  bool ran = false;
  auto timer = std::make_unique<LazyTimer>(io, kLinger, [&ran] { ran = true; });
  timer->expireAt(Clock::now());
  // The wait has gone off (a zero deadline) but its completion has not run yet.
  asio::post(io, [&timer] { timer.reset(); });
  io.run();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace relay
