// The records of requests that fail because a service they need cannot be reached (the shared
// registry's Redis), so that an outage under load writes a few records instead of one per request.
//
// The first failure of an outage is recorded as it comes. Later failures are counted: at most one
// summary per interval tells how many failed since the latest record, and the latest cause. The
// first request served after failures ends the outage with a record of how many failed and for
// how long. Pure: the caller gives the time and writes the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

class UnavailableLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  explicit UnavailableLog(Clock::duration interval = kInterval) : interval_(interval) {}

  // A request failed with the record text `record` ("addClient failed: Registry unavailable: …");
  // gives the text to record now (SEVERE), or none.
  std::optional<std::string> failed(std::string_view record, Clock::time_point now);
  // A request was served; gives the text to record (INFO) when it ends an outage, or none.
  std::optional<std::string> served(Clock::time_point now);

 private:
  Clock::duration interval_;
  bool failing_ = false;
  Clock::time_point since_{};
  Clock::time_point lastRecord_{};
  std::uint64_t failures_ = 0;  // in this outage
  std::uint64_t untold_ = 0;    // since the latest record
};

}  // namespace relay
