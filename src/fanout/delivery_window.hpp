// How many deliveries of one notification run at once (VRX_DELIVERY_CONCURRENCY), within the
// bound of deliveries in flight (VRX_MAX_DELIVERIES_IN_FLIGHT) that every fan-out shares.
//
// A fan-out may always run one delivery: that is sequential delivery, and the bound's own checks
// (fanout_limits.hpp, delivery/delivery.hpp) apply to it as before. It starts one more beside
// those it runs only while all of these hold:
//   - it runs fewer than its concurrency;
//   - it runs fewer than its fair share of the bound: the bound divided by the fan-outs under
//     way (at least 1), so that notifications that run side by side share the bound evenly and
//     none takes all of it;
//   - the bound keeps room for one delivery of every other fan-out under way: the deliveries
//     that fan-outs run, plus one for each other fan-out, stay within the bound, so a fan-out's
//     further deliveries never make another's one delivery fail, and never make a new /notify
//     be refused for the bound;
//   - the same within the sender's share of the bound (senderShare): its fan-outs' deliveries,
//     plus one for each of its other fan-outs.
// A fan-out under its share again (a delivery ended, another fan-out ended) starts more at its
// next delivery's end.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace relay {

// What the rule reads, at the moment a fan-out would start one more delivery.
struct WindowState {
  std::size_t running = 0;           // this fan-out's deliveries running now
  std::size_t concurrency = 1;       // VRX_DELIVERY_CONCURRENCY
  std::size_t bound = 1;             // VRX_MAX_DELIVERIES_IN_FLIGHT
  std::size_t fanouts = 1;           // fan-outs under way, this one included
  std::size_t deliveries = 0;        // deliveries that fan-outs run now, this one's included
  std::size_t senderFanouts = 1;     // the sender's fan-outs under way, this one included
  std::size_t senderDeliveries = 0;  // deliveries that the sender's fan-outs run now
};

// The fair share of the bound for one of `fanouts` fan-outs under way: at least 1.
std::size_t fairShare(std::size_t bound, std::size_t fanouts);

bool mayStartAnother(const WindowState& state);

// The deliveries that fan-outs run now, in all and by sender (the sender's address, as
// FanoutsBySender counts it).
class RunningDeliveries {
 public:
  // Counts one delivery of `sender` for as long as it lives.
  class Entry {
   public:
    Entry(RunningDeliveries& set, const std::string& sender);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RunningDeliveries& set_;
    std::string sender_;
  };

  std::size_t total() const { return total_; }
  std::size_t of(const std::string& sender) const;

 private:
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> bySender_;
};

}  // namespace relay
