#include "registry/receiver_address.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ReceiverUrl, BuiltFromTheFourMembers) {
  const struct {
    const char* method;
    const char* ip;
    const char* port;
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"http", "10.0.0.7", "8080", "/notify", "http://10.0.0.7:8080/notify"},
      {"https", "h", "443", "/n", "https://h:443/n"},
      {"HTTP", "h", "1", "/n", "http://HTTP://h:1/n"},
      {"Https", "h", "1", "/n", "http://Https://h:1/n"},
      {"udp", "h", "1", "/n", "http://udp://h:1/n"},
      {"http://x", "h", "1", "/n", "http://x://h:1/n"},
      {"https://x", "h", "1", "/n", "https://x://h:1/n"},
      {"http", "10.0.0.7", "8080", "notify", "http://10.0.0.7:8080notify"},
      {"http", " ", "abc", "/n", "http:// :abc/n"},
  };
  for (const auto& c : cases) {
    const wire::Registration client{c.ip, c.port, c.method, c.endpoint};
    EXPECT_EQ(ensureHttp(receiverUrl(client)), c.url);
  }
}

}  // namespace
}  // namespace relay
