/*
 * Checks how the receiver describes itself to the relay: the host it advertises, the JSON body it
 * registers with, and how the stale threshold is read from the relay's reply.
 */
#include "agent/registration.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(Registration, AdvertisedHost) {
  const struct {
    std::optional<std::string> advertise;
    std::string listenHost;
    std::string localIp;
    std::string host;
  } cases[] = {
      {"relay-side.example", "0.0.0.0", "10.0.0.5", "relay-side.example"},
      {std::nullopt, "127.0.0.1", "10.0.0.5", "127.0.0.1"},  // only reachable there
      {std::nullopt, "0.0.0.0", "10.0.0.5", "10.0.0.5"},
      {std::nullopt, "0.0.0.0", "fd00::5", "[fd00::5]"},
      {std::nullopt, "::1", "10.0.0.5", "[::1]"},
      {std::nullopt, "::", "fd00::5", "[fd00::5]"},
  };
  for (const auto& c : cases) {
    RegistrationSettings s;
    s.advertise = c.advertise;
    s.listenHost = c.listenHost;
    EXPECT_EQ(advertisedHost(s, c.localIp), c.host);
  }
}

TEST(Registration, BodyAndHealth) {
  // The port is written as a JSON string, and a quote inside the ip is escaped.
  EXPECT_EQ(registrationBody("10.0.0.5", 8080, "/notify"),
            R"({"ip":"10.0.0.5","port":"8080","method":"http","endpoint":"/notify"})");
  EXPECT_EQ(registrationBody("a\"b", 0, "/x"),
            R"({"ip":"a\"b","port":"0","method":"http","endpoint":"/x"})");
  EXPECT_EQ(staleMinutesOf(R"({"ok":true,"stale_after_minutes":10,"forward_to":{}})"), 10);
  EXPECT_EQ(staleMinutesOf(R"({"stale_after_minutes":-2})"), -2);
  // Only an integer stale_after_minutes counts, and a negative one is passed through unchanged; a
  // string value, a missing key or text that is not JSON gives nullopt.
  EXPECT_EQ(staleMinutesOf(R"({"stale_after_minutes":"10"})"), std::nullopt);
  EXPECT_EQ(staleMinutesOf(R"({"ok":true})"), std::nullopt);
  EXPECT_EQ(staleMinutesOf("not json"), std::nullopt);
}

}  // namespace
}  // namespace relay
