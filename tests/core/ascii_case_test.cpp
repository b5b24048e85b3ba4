#include "core/ascii_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

TEST(EqualsIgnoreCase, AsciiLettersOnly) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"X-POWERED-BY", "x-powered-by", true},
      {"", "", true},
      {"a", "ab", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
  }
}

TEST(LetterCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(upperCase("post /a-z@[`{"), "POST /A-Z@[`{");
  EXPECT_EQ(lowerCase("Application/JSON; Charset=UTF-8 \xC3\x89"),
            "application/json; charset=utf-8 \xC3\x89");
  EXPECT_EQ(upperCase(""), "");
}

}  // namespace
}  // namespace relay
