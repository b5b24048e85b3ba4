#include "client/relay_url.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ParseRelayUrl, BaseWithoutTrailingSlash) {
  const struct {
    const char* text;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:9990", "http://127.0.0.1:9990"},
      {"http://relay:9990/", "http://relay:9990"},
      {"https://relay.example/relay/", "https://relay.example/relay"},
      {"relay:9990", nullptr},
      {"ftp://relay", nullptr},
      {"HTTP://relay", nullptr},
      {"http://", nullptr},
      {"http://relay/?x=1", nullptr},
      {"http://relay/#top", nullptr},
      {"http://re lay", nullptr},
      {"http://relay:abc", nullptr},
      {"http://user:secret@relay", nullptr},  // it would be logged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto base = parseRelayUrl(c.text);
    ASSERT_EQ(base.has_value(), c.base != nullptr);
    if (base) {
      EXPECT_EQ(*base, c.base);
    }
  }
  EXPECT_EQ(relayRoute("http://relay:9990", "/health"), "http://relay:9990/health");
}

}  // namespace
}  // namespace relay
