// The pace that a request body must keep while it is read, so that a client cannot hold a
// connection by sending its body a byte at a time.
//
// Each read must bring bytes within the read time limit (ServerOptions::ioTimeout), as before.
// Besides, the body as a whole must keep a minimum average rate once a grace period has passed:
// its reading starts with `grace` in hand; every byte that arrives adds 1 / minBytesPerSecond
// seconds; and no more than one read time limit can be banked ahead of the clock (nor less than
// what is left of the grace). So a client that sends at the minimum rate or faster is never cut;
// one that trickles is cut soon after the grace period; and one that sent much at once and then
// trickles is cut one read time limit after it slowed down. Whatever it sends, a body cannot take
// longer than the grace period plus its size at the minimum rate.
//
// A rate of 0 sets no pace: each read has its time limit, nothing more. Pure: the clock is given.
#pragma once

#include <chrono>
#include <cstdint>

namespace relay {

struct BodyPace {
  std::chrono::milliseconds grace{30'000};
  std::uint64_t minBytesPerSecond = 1024;  // 0: no pace, the time limit per read alone
};

// The clock of one body being read: made when its reading starts, told of each read's bytes.
class BodyClock {
 public:
  using Clock = std::chrono::steady_clock;

  BodyClock(const BodyPace& pace, Clock::duration readLimit, Clock::time_point start);

  // The time limit of the next read begun at `now`: the read time limit, cut to the time in hand.
  // Zero when the time in hand has run out.
  Clock::duration nextRead(Clock::time_point now) const;
  // Whether the pace, not the read time limit, ends a read begun at `now` that brings nothing.
  bool paceBinds(Clock::time_point now) const;
  // `bytes` arrived at `now`.
  void arrived(std::uint64_t bytes, Clock::time_point now);

 private:
  BodyPace pace_;
  Clock::duration readLimit_;
  Clock::time_point graceEnd_;
  Clock::time_point deadline_;  // when the time in hand runs out
};

}  // namespace relay
