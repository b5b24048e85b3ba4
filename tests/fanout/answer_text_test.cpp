#include "fanout/answer_text.hpp"

#include <gtest/gtest.h>

#include "core/failure.hpp"

namespace relay {
namespace {

TEST(AnswerText, CharsetTable) {
  const struct {
    const char* contentType;  // nullptr: no header
    std::string body;
    const char* text;  // nullptr: a format error
  } cases[] = {
      {nullptr, "\xE9", "\xC3\xA9"},
      {"application/json", "\xC3\xA9", "\xC3\xA9"},
      {"Application/JSON", "\xC3\xA9", "\xC3\xA9"},
      {"text/plain", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
      {"text/plain; charset=windows-1252", "\xE9", "\xC3\xA9"},
      {"application/json; charset=windows-1252", "\xE9", "\xC3\xA9"},
      {"text/plain; charset=UTF-8", "\xC3\xA9", "\xC3\xA9"},
      {"text/plain; charset=\"csutf8\"", "\xC3\xA9", "\xC3\xA9"},
      {"text/plain; charset=utf-8", "\xE9", nullptr},
      {"application/json", "\xFF", nullptr},
      {"text/plain; charset=us-ascii", "\xE9", nullptr},
      {"text/plain; charset=ascii", "boom", "boom"},
      {"text/plain; charset=latin1", "\xFF", "\xC3\xBF"},
      {"json", "{}", nullptr},
      {"text/plain", "", ""},
  };
  for (const auto& c : cases) {
    DeliveryAnswer answer;
    answer.status = 200;
    if (c.contentType) answer.headers["content-type"] = c.contentType;
    answer.body = c.body;
    if (c.text) {
      EXPECT_EQ(answerText(answer), c.text) << (c.contentType ? c.contentType : "(none)");
    } else {
      EXPECT_THROW(answerText(answer), FormatError) << (c.contentType ? c.contentType : "(none)");
    }
  }
}

}  // namespace
}  // namespace relay
