#include "codec/charset.hpp"

#include <gtest/gtest.h>

#include "core/failure.hpp"

namespace relay {
namespace {

TEST(CharsetByName, KnownNamesInAnyLetterCase) {
  const struct {
    std::string name;
    std::optional<Charset> charset;
  } cases[] = {
      {"utf-8", Charset::kUtf8},
      {"UTF-8", Charset::kUtf8},
      {"csUTF8", Charset::kUtf8},
      {"iso_8859-1:1987", Charset::kLatin1},
      {"ISO-IR-100", Charset::kLatin1},
      {"iso_8859-1", Charset::kLatin1},
      {"ISO-8859-1", Charset::kLatin1},
      {"Latin1", Charset::kLatin1},
      {"l1", Charset::kLatin1},
      {"IBM819", Charset::kLatin1},
      {"cp819", Charset::kLatin1},
      {"csISOLatin1", Charset::kLatin1},
      {"iso-ir-6", Charset::kAscii},
      {"ANSI_X3.4-1968", Charset::kAscii},
      {"ansi_x3.4-1986", Charset::kAscii},
      {"ISO_646.irv:1991", Charset::kAscii},
      {"iso646-US", Charset::kAscii},
      {"us-ascii", Charset::kAscii},
      {"US", Charset::kAscii},
      {"ibm367", Charset::kAscii},
      {"CP367", Charset::kAscii},
      {"csASCII", Charset::kAscii},
      {"ascii", Charset::kAscii},
      // Not in the list: the caller falls back to UTF-8.
      {"utf8", std::nullopt},
      {"latin-1", std::nullopt},
      {"iso-8859-15", std::nullopt},
      {"utf-16", std::nullopt},
      {" utf-8", std::nullopt},
      {"ascii ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charsetByName(c.name), c.charset);
  }
}

TEST(FindInvalidUtf8, OffsetOfFirstBadSequence) {
  const struct {
    std::string bytes;
    std::optional<std::size_t> at;
  } cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {std::string("nul\0inside", 10), std::nullopt},
      {"\xC2\x80", std::nullopt},          // U+0080, smallest two-byte form
      {"caf\xC3\xA9", std::nullopt},       // é
      {"\xE0\xA0\x80", std::nullopt},      // U+0800, smallest three-byte form
      {"\xE2\x82\xAC", std::nullopt},      // €
      {"\xED\x9F\xBF", std::nullopt},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", std::nullopt},      // U+E000, just above them
      {"\xEF\xBF\xBF", std::nullopt},      // U+FFFF
      {"\xF0\x90\x80\x80", std::nullopt},  // U+10000, smallest four-byte form
      {"\xF0\x9F\x98\x80", std::nullopt},  // 😀
      {"\xF4\x8F\xBF\xBF", std::nullopt},  // U+10FFFF, the last code point
      {"\xC0\xAF", 0},                     // overlong "/"
      {"\xC1\xBF", 0},                     // overlong U+007F
      {"\xE0\x80\xAF", 0},                 // overlong "/" in three bytes
      {"\xE0\x9F\xBF", 0},                 // overlong U+07FF
      {"\xF0\x80\x80\xAF", 0},             // overlong "/" in four bytes
      {"\xF0\x8F\xBF\xBF", 0},             // overlong U+FFFF
      {"\xED\xA0\x80", 0},                 // U+D800
      {"ab\xED\xBF\xBF", 2},               // U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", 0},     // a surrogate pair written as two sequences
      {"\xF4\x90\x80\x80", 0},             // U+110000
      {"\xF5\x80\x80\x80", 0},             // lead byte beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0},         // five-byte form
      {"\xFE", 0},
      {"\xFF", 0},
      {"\x80", 0},  // lone continuation byte
      {"ok\xBF", 2},
      {"ab\xC3", 2},  // truncated at the end
      {"\xE2\x82", 0},
      {"\xF0\x9F\x98", 0},
      {"x\xF0\x9F\x98y", 1},  // truncated before more text
      {"\xC3\x28", 0},        // bad second byte
      {"\xE2\x28\xA1", 0},
      {"\xE2\x82\x28", 0},      // bad third byte
      {"\xF0\x9F\x98\x28", 0},  // bad fourth byte
      {"caf\xC3\xA9 \xC3", 6},  // the offset counts bytes, not characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(findInvalidUtf8(c.bytes), c.at);
  }
}

TEST(DecodeText, StrictDecoders) {
  const struct {
    std::string bytes;
    Charset charset;
    std::optional<std::string> text;  // none: FormatError
  } cases[] = {
      {"{\"k\":\"caf\xC3\xA9\"}", Charset::kUtf8, "{\"k\":\"caf\xC3\xA9\"}"},
      {"{\"k\":\"caf\xE9\"}", Charset::kUtf8, std::nullopt},
      {"\xED\xA0\x80", Charset::kUtf8, std::nullopt},
      {"ab\xC3", Charset::kUtf8, std::nullopt},
      {"plain \x7F", Charset::kAscii, "plain \x7F"},
      {"caf\xE9", Charset::kAscii, std::nullopt},
      {"caf\xC3\xA9", Charset::kAscii, std::nullopt},
      {"\x80", Charset::kAscii, std::nullopt},
      {"caf\xE9", Charset::kLatin1, "caf\xC3\xA9"},
      {"\x80", Charset::kLatin1, "\xC2\x80"},
      {"\xFF", Charset::kLatin1, "\xC3\xBF"},
      // UTF-8 bytes read as Latin-1 are two characters each, never an error.
      {"\xC3\xA9", Charset::kLatin1, "\xC3\x83\xC2\xA9"},
      {std::string("a\0b", 3), Charset::kLatin1, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    if (c.text) {
      EXPECT_EQ(decodeText(c.bytes, c.charset), *c.text);
    } else {
      try {
        decodeText(c.bytes, c.charset);
        ADD_FAILURE() << "decoded without error";
      } catch (const FormatError& e) {
        EXPECT_STRNE(e.what(), "");
      }
    }
  }
}

TEST(DecodeText, Latin1TakesEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = decodeText(all, Charset::kLatin1);
  EXPECT_EQ(findInvalidUtf8(text), std::nullopt);
  EXPECT_EQ(text.size(), 128u + 2 * 128u);
  EXPECT_EQ(text.substr(0, 128), all.substr(0, 128));
}

}  // namespace
}  // namespace relay
