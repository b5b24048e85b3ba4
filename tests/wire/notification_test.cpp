#include "wire/notification.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay::wire {
namespace {

// As the relay takes it: the defaults filled in.
ForwardedPayload fromText(std::string_view json) {
  return forwardedPayload(readNotification(parseJson(json).as_object()));
}

std::string failureOf(std::string_view json) {
  try {
    fromText(json);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(ReadNotification, DefaultsAndFirstFailureWins) {
  const struct {
    const char* body;
    const char* result;
  } cases[] = {
      {R"({"title":"t","body":"b"})", "accepted"},
      {R"({"title":"","body":""})", "accepted"},
      {R"({"title":"t","body":"b","app":null,"icon":null})", "accepted"},
      {R"({"body":"b"})", R"(Missing/invalid field "title")"},
      {R"({})", R"(Missing/invalid field "title")"},
      {R"({"title":1,"body":"b"})", R"(Missing/invalid field "title")"},
      {R"({"title":true,"body":"b"})", R"(Missing/invalid field "title")"},
      {R"({"title":null,"body":"b"})", R"(Missing/invalid field "title")"},
      {R"({"Title":"t","body":"b"})", R"(Missing/invalid field "title")"},
      {R"({"title":"t"})", R"(Missing/invalid field "body")"},
      {R"({"title":"t","body":"b","app":7})", R"(Missing/invalid field "app")"},
      {R"({"title":"t","body":"b","app":7,"icon":{}})", R"(Missing/invalid field "app")"},
      {R"({"title":"t","body":"b","icon":{}})", R"(Missing/invalid field "icon")"},
      {R"({"title":"t","body":"b","icon":[],"timeout_ms":"x"})", R"(Missing/invalid field "icon")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.body), c.result) << c.body;
  }
  const ForwardedPayload plain = fromText(R"({"title":"t","body":"b","app":null})");
  EXPECT_EQ(plain.app, "Proxy");
  EXPECT_EQ(plain.icon, "");
  EXPECT_EQ(plain.timeoutMs, 5000);
}

TEST(ReadNotification, TimeoutMsTable) {
  const struct {
    const char* value;  // JSON text of "timeout_ms"; nullptr for an absent member
    std::int64_t expected;
  } cases[] = {
      {nullptr, 5000},
      {"2500", 2500},
      {R"("2500")", 2500},
      {R"(" 2500 ")", 2500},
      {R"("+12")", 12},
      {R"("-3")", -3},
      {R"("0x10")", 16},
      {R"("12ms")", 5000},
      {R"("")", 5000},
      {"2500.5", 5000},
      {"2.5e3", 5000},
      {"5000.0", 5000},
      {"true", 5000},
      {"null", 5000},
      {"-1", -1},
      {"0", 0},
      {"[]", 5000},
      {"{}", 5000},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 5000},  // beyond int64: a real
      {R"("0xFFFFFFFFFFFFFFFF")", -1},
  };
  for (const auto& c : cases) {
    std::string body = R"({"title":"t","body":"b")";
    if (c.value) body += std::string(R"(,"timeout_ms":)") + c.value;
    body += "}";
    EXPECT_EQ(fromText(body).timeoutMs, c.expected) << body;
  }
}

// What the writer writes reads back equal: the absent members stay absent.
TEST(Notification, WrittenReadsBackEqual) {
  const struct {
    Notification notification;
    const char* text;
  } cases[] = {
      {{"T", "B", std::nullopt, std::nullopt, std::nullopt}, R"({"title":"T","body":"B"})"},
      {{"", "", "CI", "ok", 16},
       R"({"title":"","body":"","app":"CI","icon":"ok","timeout_ms":16})"},
      {{"t\n", "b\xC3\xA9", "Proxy", "", -1},
       "{\"title\":\"t\\n\",\"body\":\"b\xC3\xA9\",\"app\":\"Proxy\",\"icon\":\"\","
       "\"timeout_ms\":-1}"},
      {{"t", "b", std::nullopt, "i", INT64_MIN},
       R"({"title":"t","body":"b","icon":"i","timeout_ms":-9223372036854775808})"},
  };
  for (const auto& c : cases) {
    const std::string written = writeNotification(c.notification);
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(readNotification(parseJson(written).as_object()), c.notification) << written;
  }
}

}  // namespace
}  // namespace relay::wire
