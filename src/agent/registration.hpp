// Keeping the receiver registered with the relay.
//
// Each round reads the relay's GET /health (its staleness threshold gives the refresh period,
// unless one was given; the connection's local address gives the advertised host, unless one was
// given) and posts /addClient with {"ip","port","method":"http","endpoint"}. After a good round
// the next one comes one refresh period later; after a failed one, after the back-off
// (1 s, doubling, at most the refresh period). The first registration, a changed registration
// URL, every failure (the first after a success as the loss) and the recovery are logged.
// Stopping it (RegistrationStop::stop) ends the wait for the next round, or lets the round under
// way finish, and then, when a registration was ever accepted, leaves the relay with that
// registration's body (agent/leaving.hpp) before the coroutine ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

class Logger;
class RelayClient;

struct RegistrationSettings {
  std::string relayUrl;  // base, without a trailing "/"
  std::optional<std::string> advertise;
  std::string listenHost;  // an address, without brackets
  std::uint16_t port = 0;
  std::string endpoint;
  std::optional<std::chrono::milliseconds> refresh;
};

// The host the relay should post to: --advertise, else the listening address unless it is 0.0.0.0
// or ::, else `localIp` (an IPv6 address in brackets).
std::string advertisedHost(const RegistrationSettings& settings, std::string_view localIp);

// The /addClient body for `host`.
std::string registrationBody(std::string_view host, std::uint16_t port, std::string_view endpoint);

// "stale_after_minutes" of a /health answer, when it is a whole number.
std::optional<std::int64_t> staleMinutesOf(std::string_view healthBody);

// How the program asks keepRegistered to leave: made before it, outliving it.
class RegistrationStop {
 public:
  // `leaving`: the client that posts /removeClient (its own, shorter time limit).
  explicit RegistrationStop(RelayClient& leaving) : leaving_(leaving) {}
  void stop() {
    stopped_ = true;
    if (timer_ != nullptr) timer_->cancel();
  }
  bool stopped() const { return stopped_; }

 private:
  friend boost::asio::awaitable<void> keepRegistered(RelayClient&, RegistrationSettings,
                                                     const Logger&, RegistrationStop&);
  RelayClient& leaving_;
  bool stopped_ = false;
  boost::asio::steady_timer* timer_ = nullptr;  // the wait between rounds, while there is one
};

// Runs until the loop stops, or until `stop` is stopped and the relay was left.
boost::asio::awaitable<void> keepRegistered(RelayClient& client, RegistrationSettings settings,
                                            const Logger& log, RegistrationStop& stop);

}  // namespace relay
