// Keeping the receiver registered with the relay.
//
// Each round reads the relay's GET /health (its staleness threshold gives the refresh period,
// unless one was given; the connection's local address gives the advertised host, unless one was
// given) and posts /addClient with {"ip","port","method":"http","endpoint"}. After a good round
// the next one comes one refresh period later; after a failed one, after the back-off
// (1 s, doubling, at most the refresh period). The first registration, a changed registration
// URL, every failure (the first after a success as the loss) and the recovery are logged.
#pragma once

#include <boost/asio/awaitable.hpp>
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

// Runs until the loop stops.
boost::asio::awaitable<void> keepRegistered(RelayClient& client, RegistrationSettings settings,
                                            const Logger& log);

}  // namespace relay
