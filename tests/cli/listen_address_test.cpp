#include "cli/listen_address.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ParseListenAddress, Forms) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"10.1.2.3:65536", nullptr, 0},
      {":8080", "0.0.0.0", 8080},
      {"localhost:8080", "127.0.0.1", 8080},
      {"[::1]:8080", "::1", 8080},
      {"[::]:0", "::", 0},
      {"[fd00::5]:443", "fd00::5", 443},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"host:8080", nullptr, 0},  // names other than localhost are not resolved
      {"::1:8080", nullptr, 0},   // an IPv6 address needs its brackets
      {"[::1]", nullptr, 0},
      {"[127.0.0.1]:80", nullptr, 0},
      {"[fe80::1%eth0]:80", nullptr, 0},
      {"[]:80", nullptr, 0},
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

TEST(ListenAddress, UrlHostAndAnyAddress) {
  EXPECT_EQ(urlHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(urlHost("::1"), "[::1]");
  EXPECT_TRUE(isAnyAddress("0.0.0.0"));
  EXPECT_TRUE(isAnyAddress("::"));
  EXPECT_FALSE(isAnyAddress("127.0.0.1"));
}

}  // namespace
}  // namespace relay
