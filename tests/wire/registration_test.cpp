#include "wire/registration.hpp"

#include <gtest/gtest.h>

#include "core/failure.hpp"

namespace relay::wire {
namespace {

std::string registrationFailureOf(std::string_view json) {
  try {
    readRegistration(json);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(ReadRegistration, FirstFailingMemberIsNamed) {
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
    EXPECT_EQ(registrationFailureOf(c.body), c.result) << c.body;
  }
}

// What the writer writes reads back equal, and is the byte-exact body the agent posts.
TEST(Registration, WrittenReadsBackEqual) {
  const struct {
    Registration registration;
    const char* text;
  } cases[] = {
      {{"10.0.0.7", "8080", "http", "/notify"},
       R"({"ip":"10.0.0.7","port":"8080","method":"http","endpoint":"/notify"})"},
      {{"[::1]", "1", "https", "/a\"b\\c"},
       R"({"ip":"[::1]","port":"1","method":"https","endpoint":"/a\"b\\c"})"},
      {{"h\xC3\xA9", "x", "m", "/\n\x01"},
       "{\"ip\":\"h\xC3\xA9\",\"port\":\"x\",\"method\":\"m\",\"endpoint\":\"/\\n\\u0001\"}"},
  };
  for (const auto& c : cases) {
    const std::string written = writeRegistration(c.registration);
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(readRegistration(written), c.registration) << written;
  }
}

}  // namespace
}  // namespace relay::wire
