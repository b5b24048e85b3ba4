// At most one log record per source address and minute: a client that keeps failing (a token
// guessed in a loop) is logged once a minute, not once per request. Counting is the metrics'
// job; this only decides which failures get a record.
//
// Single-threaded. The table of sources is bounded (kMaxSources): when it is full of sources seen
// within the minute, a new source gets no record until room comes free.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

class SourceMinuteGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSources = 4096;
  static constexpr std::chrono::minutes kWindow{1};

  // Whether a failure from `source` at `now` gets a record: the first one from that source, or
  // the first after a minute without a record for it.
  bool admit(std::string_view source, Clock::time_point now);

 private:
  void forgetOlderThan(Clock::time_point cutoff);

  std::unordered_map<std::string, Clock::time_point> lastRecord_;
};

}  // namespace relay
