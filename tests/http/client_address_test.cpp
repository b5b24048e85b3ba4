// The client's address: a peer's address as the relay writes it, and the last X-Forwarded-For
// hop that a trusted proxy's request names.
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

TEST(ClientAddress, APeerIsWrittenWithIPv4MappedAddressesUnmapped) {
  const struct {
    const char* peer;
    const char* written;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},  // an IPv4 client of a socket on ::
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::1", "::1"},
      {"2001:db8:0:0:0:0:0:5", "2001:db8::5"},
      {"::127.0.0.1", "::127.0.0.1"},  // IPv4-compatible, not mapped: stays IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(peerAddressText(boost::asio::ip::make_address(c.peer)), c.written);
  }
}

// Each case: the X-Forwarded-For lines of one request, in order, and the client they name.
TEST(ClientAddress, TheLastHopOfTheLastForwardedForLine) {
  const struct {
    std::vector<std::string> lines;
    std::optional<std::string> client;
  } cases[] = {
      {{}, std::nullopt},
      {{"203.0.113.7"}, "203.0.113.7"},
      {{"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
      {{" \t198.51.100.1 ,\t 203.0.113.7 \t"}, "203.0.113.7"},
      {{"198.51.100.1", "203.0.113.9, 2001:DB8:0::5"}, "2001:db8::5"},
      {{"203.0.113.9", "198.51.100.1"}, "198.51.100.1"},
      {{"::ffff:203.0.113.7"}, "203.0.113.7"},
      // A last hop that is no address: the whole header is ignored, earlier hops too.
      {{"203.0.113.7, unknown"}, std::nullopt},
      {{"203.0.113.7:4711"}, std::nullopt},
      {{"[2001:db8::5]"}, std::nullopt},
      {{"[2001:db8::5]:4711"}, std::nullopt},
      {{"203.0.113.7,"}, std::nullopt},
      {{"203.0.113.7", ""}, std::nullopt},
      {{"203.0.113.7", " "}, std::nullopt},
      {{"relay.example.org"}, std::nullopt},
      {{"10.0.0.0/8"}, std::nullopt},
      {{"203.0.113.07"}, std::nullopt},  // no octal or padded forms
      {{"203.0.113"}, std::nullopt},
      {{"203.0.113.7 198.51.100.1"}, std::nullopt},
      {{std::string("203.0.113.7\0junk", 16)}, std::nullopt},
      {{"1:2:3:4:5:6:7:8:9"}, std::nullopt},
      {{std::string(200, '1')}, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers headers;
    std::string trace;
    headers.add("Host", "relay");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Header names in either letter case.
      headers.add(i % 2 == 0 ? "X-Forwarded-For" : "x-forwarded-for", c.lines[i]);
      trace += "[" + c.lines[i] + "]";
    }
    headers.add("Forwarded", "for=192.0.2.1");  // another header: never read
    SCOPED_TRACE(trace);
    EXPECT_EQ(lastForwardedHop(headers), c.client);
  }
}

TEST(ClientAddress, TheForwardedClientBeforeTheConnectionsAddress) {
  HandlerRequest request;
  EXPECT_EQ(clientAddressOf(request), "");
  request.connection = ConnectionInfo{"127.0.0.1", 40000, 9990};
  EXPECT_EQ(clientAddressOf(request), "127.0.0.1");
  request.forwardedClient = "203.0.113.7";
  EXPECT_EQ(clientAddressOf(request), "203.0.113.7");
}

}  // namespace
}  // namespace relay
