/*
 * Headers finds names in any letter case and joins repeated fields with bare commas. set replaces
 * every field of a name with one. textAnswer adds only a byte-counted content-length.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(Headers, NamesIgnoreLetterCaseAndValuesJoinWithoutSpace) {
  Headers h;
  h.add("Content-Type", "application/json");
  h.add("Accept", "text/plain");
  h.add("ACCEPT", "application/json");
  // The empty value still adds a field; it shows as the trailing comma in the joined Accept.
  h.add("accept", "");

  const struct {
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"content-type", "application/json"},
      {"CONTENT-TYPE", "application/json"},
      {"Accept", "text/plain,application/json,"},
      {"content-length", std::nullopt},
      {"content-typ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.get(c.name), c.value);
    EXPECT_EQ(h.contains(c.name), c.value.has_value());
  }

  // set replaces every field of that name by one.
  h.set("aCCept", "*/*");
  EXPECT_EQ(h.get("accept"), "*/*");
  // Two fields remain: content-type and the one accept.
  EXPECT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.get("content-type"), "application/json");
}

TEST(TextAnswer, ContentLengthCountsBytes) {
  // The body is four characters but five bytes, and content-length counts the bytes.
  const Answer a = textAnswer(404, "caf\xC3\xA9");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "caf\xC3\xA9");
  EXPECT_EQ(a.headers.fields(),
            (std::vector<std::pair<std::string, std::string>>{{"content-length", "5"}}));
  EXPECT_EQ(textAnswer(200, "").headers.get("content-length"), "0");
}

}  // namespace
}  // namespace relay
