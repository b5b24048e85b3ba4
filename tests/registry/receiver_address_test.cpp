#include "registry/receiver_address.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay {
namespace {

std::string failureOf(std::string_view json) {
  try {
    ReceiverAddress::fromJson(parseJson(json).as_object());
  } catch (const FormatError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(ReceiverAddressFromJson, FirstFailingMemberIsNamed) {
  const struct {
    const char* body;
    const char* result;
  } cases[] = {
      {R"({"ip":"10.0.0.7","port":"8080","method":"http","endpoint":"/n"})", "accepted"},
      {R"({"ip":" ","port":"abc","method":"x","endpoint":"y","other":1})", "accepted"},
      {R"({})", R"(Missing/invalid field "ip")"},
      {R"({"port":"8080","method":"http"})", R"(Missing/invalid field "ip")"},
      {R"({"ip":"","port":"8080","method":"http","endpoint":"/n"})",
       R"(Missing/invalid field "ip")"},
      {R"({"ip":null,"port":"8080","method":"http","endpoint":"/n"})",
       R"(Missing/invalid field "ip")"},
      {R"({"ip":"h","port":8080,"method":"http","endpoint":"/n"})",
       R"(Missing/invalid field "port")"},
      {R"({"ip":"h","port":true,"method":"http","endpoint":"/n"})",
       R"(Missing/invalid field "port")"},
      {R"({"ip":"h","port":"1","method":["http"],"endpoint":"/n"})",
       R"(Missing/invalid field "method")"},
      {R"({"ip":"h","port":"1","method":"http","endpoint":{}})",
       R"(Missing/invalid field "endpoint")"},
      {R"({"ip":"h","port":"1","method":"http","endpoint":""})",
       R"(Missing/invalid field "endpoint")"},
      {R"({"IP":"h","port":"1","method":"http","endpoint":"/"})", R"(Missing/invalid field "ip")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.body), c.result) << c.body;
  }
}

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
    const ReceiverAddress client{c.ip, c.port, c.method, c.endpoint};
    EXPECT_EQ(ensureHttp(client.toUrl()), c.url);
  }
}

}  // namespace
}  // namespace relay
