#include "registry/registration_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/failure.hpp"
#include "http/json_body.hpp"
#include "http/run_awaitable.hpp"
#include "support/registration_object_reader.hpp"

namespace relay {
namespace {

std::string outcome(const wire::Registration& client) {
  return "accepted " + client.ip + "|" + client.port + "|" + client.method + "|" + client.endpoint;
}

// The direct reading, as the answer would show it.
std::string direct(std::string_view text) {
  try {
    return outcome(wire::readRegistration(text));
  } catch (const FormatError& e) {
    return std::string("422: ") + e.what();
  }
}

// The same body through the general JSON object reader and then its four members.
std::string throughObject(std::string_view text) {
  try {
    return outcome(
        test::registrationFromObject(parseJsonObjectBody(std::nullopt, std::string(text))));
  } catch (const FormatError& e) {
    return std::string("422: ") + e.what();
  }
}

TEST(RegistrationFromText, SameOutcomeAsTheObjectReader) {
  const struct {
    std::string body;
    std::string result;
  } cases[] = {
      {R"({"ip":"10.0.0.7","port":"8080","method":"http","endpoint":"/n"})",
       "accepted 10.0.0.7|8080|http|/n"},
      // Order of members, other members, nested look-alikes and white space play no part.
      {R"( { "endpoint" : "/e", "x":{"ip":5,"port":[]}, "method":"m", "port":"1", "ip":"h" } )",
       "accepted h|1|m|/e"},
      {R"({"ip":"h","port":"1","method":"m","endpoint":"/e","n":[{"ip":""},[["port"]]]})",
       "accepted h|1|m|/e"},
      // Escapes in keys and values are read.
      {R"({"\u0069p":"a\"b\\c\u00e9","port":"1","method":"m","endpoint":"/\n"})",
       "accepted a\"b\\c\xC3\xA9|1|m|/\n"},
      // A repeated key: the last value counts, whatever came before.
      {R"({"ip":"first","ip":"last","port":"1","method":"m","endpoint":"/"})",
       "accepted last|1|m|/"},
      {R"({"ip":"h","port":"1","method":"m","endpoint":"/","ip":7})",
       R"(422: Missing/invalid field "ip")"},
      {R"({"ip":7,"ip":"h","port":"1","method":"m","endpoint":"/"})", "accepted h|1|m|/"},
      {R"({"ip":{"a":"b"},"ip":"h","port":"1","method":"m","endpoint":"/"})", "accepted h|1|m|/"},
      {R"({"ip":"h","ip":"","port":"1","method":"m","endpoint":"/"})",
       R"(422: Missing/invalid field "ip")"},
      // The first failing member in the order ip, port, method, endpoint.
      {R"({})", R"(422: Missing/invalid field "ip")"},
      {R"({"endpoint":1,"method":null,"port":false})", R"(422: Missing/invalid field "ip")"},
      {R"({"ip":"h","port":1.5e3,"method":"m","endpoint":"/"})",
       R"(422: Missing/invalid field "port")"},
      {R"({"ip":"h","port":"1","method":["m"],"endpoint":"/"})",
       R"(422: Missing/invalid field "method")"},
      {R"({"ip":"h","port":"1","method":"m","endpoint":18446744073709551616})",
       R"(422: Missing/invalid field "endpoint")"},
      {R"({"IP":"h","port":"1","method":"m","endpoint":"/"})",
       R"(422: Missing/invalid field "ip")"},
      // Not an object: a member named like a field does not count.
      {R"([{"ip":"h","port":"1","method":"m","endpoint":"/"}])", "422: Body must be a JSON object"},
      {R"("ip")", "422: Body must be a JSON object"},
      {"null", "422: Body must be a JSON object"},
      // Not JSON: the reader's own description wins over every member check.
      {"", "422: incomplete JSON"},
      {R"({"ip":"h","port":"1","method":"m","endpoint":"/")", "422: incomplete JSON"},
      {R"({"ip":"h","port":"1","method":"m","endpoint":"/"} {})", "422: extra data"},
      {R"({"ip":"h",})", "422: syntax error"},
      {R"({"ip":"h" /* c */})", "422: syntax error"},
      {"{\"ip\":\"a\x01\"}", "422: syntax error"},
      // Deep nesting within the reader's depth limit reads; beyond it fails the same way.
      {R"({"ip":"h","port":"1","method":"m","endpoint":"/","d":)" + std::string(4000, '[') +
           std::string(4000, ']') + "}",
       "accepted h|1|m|/"},
      {R"({"d":)" + std::string(5000, '['), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    const std::string expected = throughObject(c.body);
    if (!c.result.empty()) {
      EXPECT_EQ(expected, c.result);
    }
    EXPECT_EQ(direct(c.body), expected);
  }
}

TEST(ReadRegistration, CharsetAndMediaTypeBeforeTheMembers) {
  const struct {
    std::optional<std::string> contentType;
    std::string body;
    bool bodyRead;
    std::string result;
  } cases[] = {
      {"json", R"({"ip":"h","port":"1","method":"m","endpoint":"/"})", false,
       "422: Invalid media type: "},
      {"application/json; charset=latin1",
       "{\"ip\":\"\xE9\",\"port\":\"1\",\"method\":\"m\",\"endpoint\":\"/\"}", true,
       "accepted \xC3\xA9|1|m|/"},
      {std::nullopt, "{\"ip\":\"\xE9\"}", true, "422: "},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HandlerRequest request;
    if (c.contentType) request.headers.add("Content-Type", *c.contentType);
    bool bodyRead = false;
    request.readBody = [&]() -> boost::asio::awaitable<std::string> {
      bodyRead = true;
      co_return c.body;
    };
    std::string result;
    try {
      result = outcome(test::runAwaitable(readRegistration(request)));
    } catch (const FormatError& e) {
      result = std::string("422: ") + e.what();
    }
    EXPECT_TRUE(result.starts_with(c.result)) << result;
    EXPECT_NE(result, "422: ");
    EXPECT_EQ(bodyRead, c.bodyRead);
  }
}

}  // namespace
}  // namespace relay
