#include "cli/listen_address.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ParseListenAddress, Ipv4AndPort) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"10.1.2.3:65536", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {":8080", nullptr, 0},
      {"localhost:8080", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"[::1]:8080", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parseListenAddress(c.text);
    ASSERT_EQ(a.has_value(), c.host != nullptr);
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

}  // namespace
}  // namespace relay
