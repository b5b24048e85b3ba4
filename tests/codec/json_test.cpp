#include "codec/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>

#include "core/failure.hpp"

namespace relay {
namespace {
namespace json = boost::json;

std::string parseFailure(std::string_view text) {
  try {
    parseJson(text);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "<parsed>";
}

double correctlyRounded(std::string_view literal) {
  double d = 0;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  EXPECT_EQ(r.ec, std::errc()) << literal;
  EXPECT_EQ(r.ptr, literal.data() + literal.size()) << literal;
  return d;
}

TEST(ParseJson, WriteJsonIsCompactAndKeepsMemberOrder) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" { \"b\" : [ 1 , true , false , null , \"x\" ] , \"a\" : { } , \"c\" : [ ] } \n",
       R"({"b":[1,true,false,null,"x"],"a":{},"c":[]})"},
      {"\t\r\n\"only a string\" ", R"("only a string")"},
      // A repeated key: the last value, in the first key's position.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"o":{"x":1,"y":0,"x":[2]},"x":"top"})", R"({"o":{"x":[2],"y":0},"x":"top"})"},
      {R"({"a":{"deep":1},"a":null})", R"({"a":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(writeJson(parseJson(c.in)), c.out);
  }
}

TEST(ParseJson, IntegersAndReals) {
  const struct {
    std::string literal;
    json::kind kind;
    std::string written;
  } cases[] = {
      {"0", json::kind::int64, "0"},
      {"-0", json::kind::int64, "0"},
      {"42", json::kind::int64, "42"},
      {"9223372036854775807", json::kind::int64, "9223372036854775807"},
      {"-9223372036854775808", json::kind::int64, "-9223372036854775808"},
      // Beyond the signed 64-bit range: reals, never unsigned integers.
      {"9223372036854775808", json::kind::double_, "9223372036854776000.0"},
      {"18446744073709551615", json::kind::double_, "18446744073709552000.0"},
      {"18446744073709551616", json::kind::double_, "18446744073709552000.0"},
      {"-9223372036854775809", json::kind::double_, "-9223372036854776000.0"},
      {"100000000000000000000000", json::kind::double_, "1e+23"},
      // A fraction or an exponent makes a real even when the value is whole.
      {"5000.0", json::kind::double_, "5000.0"},
      {"5e3", json::kind::double_, "5000.0"},
      {"1E2", json::kind::double_, "100.0"},
      {"1.0", json::kind::double_, "1.0"},
      {"-0.0", json::kind::double_, "-0.0"},
      {"-2.5", json::kind::double_, "-2.5"},
      {"0.1", json::kind::double_, "0.1"},
      {"0.000001", json::kind::double_, "0.000001"},
      {"1e-7", json::kind::double_, "1e-7"},
      {"1e21", json::kind::double_, "1e+21"},
      {"1e20", json::kind::double_, "100000000000000000000.0"},
      {"123456.789e3", json::kind::double_, "123456789.0"},
      {"1.7976931348623157e308", json::kind::double_, "1.7976931348623157e+308"},
      {"5e-324", json::kind::double_, "5e-324"},
      // Beyond the double range the text stays JSON.
      {"1e400", json::kind::double_, "1e999"},
      {"-1e400", json::kind::double_, "-1e999"},
      {"1e-400", json::kind::double_, "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const json::value v = parseJson(c.literal);
    EXPECT_EQ(v.kind(), c.kind);
    const std::string written = writeJson(v);
    EXPECT_EQ(written, c.written);
    // Whatever the writer gives is JSON that reads back to the same value.
    const json::value again = parseJson(written);
    if (v.is_double()) {
      ASSERT_TRUE(again.is_double()) << written;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(again.get_double()),
                std::bit_cast<std::uint64_t>(v.get_double()));
    } else {
      EXPECT_EQ(again, v);
    }
  }
}

// Reals are read correctly rounded from their literal, so a number passes through the relay
// unchanged. The literals are long enough that a reader that accumulates digits in a double is
// sometimes one step off; the fixture checks that it contains such literals.
TEST(ParseJson, RealsReadCorrectlyRoundedAndWriteBackExactly) {
  std::vector<std::string> literals = {
      "2.2250738585072011e-308",  // near the smallest normal
      "2.2250738585072012e-308",
      "4.9406564584124654e-324",                                  // the smallest subnormal
      "2.4703282292062328e-324",                                  // rounds up to it
      "1.00000000000000011102230246251565404236316680908203125",  // exactly halfway
      "9007199254740993.0",                                       // 2^53 + 1: ties to even
      "0.30000000000000004",
      "123456789012345678901234567890e-10",
      "0." + std::string(400, '1') + "e5",
  };
  std::mt19937_64 rng(20250307);
  std::uniform_int_distribution<int> digitCount(16, 25);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> exponent(-320, 300);
  for (int i = 0; i < 3000; ++i) {
    std::string s = i % 2 ? "-" : "";
    s.push_back(static_cast<char>('1' + digit(rng) % 9));
    s.push_back('.');
    const int n = digitCount(rng);
    for (int k = 0; k < n; ++k) s.push_back(static_cast<char>('0' + digit(rng)));
    s += "e" + std::to_string(exponent(rng));
    literals.push_back(std::move(s));
  }

  int naiveMisses = 0;
  for (const auto& literal : literals) {
    SCOPED_TRACE(literal);
    const double expected = correctlyRounded(literal);
    const json::value v = parseJson(literal);
    ASSERT_TRUE(v.is_double());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.get_double()), std::bit_cast<std::uint64_t>(expected));
    const std::string written = writeJson(v);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(correctlyRounded(written)),
              std::bit_cast<std::uint64_t>(expected))
        << written;
    // Inside a document the same holds.
    const std::string doc = "{\"n\":[" + literal + "]}";
    EXPECT_EQ(writeJson(parseJson(doc)), "{\"n\":[" + written + "]}");

    json::error_code ec;
    const json::value naive = json::parse(literal, ec);
    if (!ec && naive.is_double() && naive.get_double() != expected) ++naiveMisses;
  }
  EXPECT_GT(naiveMisses, 0) << "no literal tells a correctly rounded reader from a naive one";
}

TEST(ParseJson, StringsEscapeOnlyWhatJsonRequires) {
  const struct {
    std::string in;  // JSON text
    std::string value;
    std::string out;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d", R"("a\"b\\c/d")"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {R"("\u0001\u001F\u0000")", std::string("\x01\x1F\0", 3), R"("\u0001\u001f\u0000")"},
      {R"("\u007f")", "\x7F", "\"\x7F\""},
      {R"("caf\u00e9 \u20AC \ud83d\ude00")", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {R"({"line\nbreak":"\u2028"})", "", "{\"line\\nbreak\":\"\xE2\x80\xA8\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const json::value v = parseJson(c.in);
    if (v.is_string()) {
      EXPECT_EQ(std::string(v.get_string()), c.value);
    }
    EXPECT_EQ(writeJson(v), c.out);
  }
}

TEST(ParseJson, FailuresGiveShortDescriptions) {
  const struct {
    std::string text;
    std::string message;  // empty: any short description
  } cases[] = {
      {"", "incomplete JSON"},
      {"   ", "incomplete JSON"},
      {"[1,2", "incomplete JSON"},
      {"{\"a\":", "incomplete JSON"},
      {"\"open", "incomplete JSON"},
      {"{} x", "extra data"},
      {"[1] [2]", "extra data"},
      {"{x}", ""},
      {"[1,]", ""},
      {"{\"a\":1,}", ""},
      {"NaN", ""},
      {"Infinity", ""},
      {"'a'", ""},
      {"+1", ""},
      {".5", ""},
      {"1.", ""},
      {"0x10", ""},
      {"[1 2]", ""},
      {"\"tab\there\"", ""},
      {"\"\\x\"", ""},
      {"// comment\n{}", ""},
      {"\"\\ud800\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = parseFailure(c.text);
    EXPECT_NE(message, "<parsed>");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    // No source location, position or excerpt.
    EXPECT_EQ(message.find_first_of("0123456789[:"), std::string::npos) << message;
    EXPECT_LT(message.size(), 40u) << message;
  }
}

std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(ParseJson, DeepNestingUpToTheLimit) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string deepest = nested(kMaxJsonDepth, objects);
    json::value v;
    ASSERT_NO_THROW(v = parseJson(deepest));
    EXPECT_EQ(writeJson(v), deepest);
    EXPECT_NE(parseFailure(nested(kMaxJsonDepth + 1, objects)), "<parsed>");
  }
  // Well beyond the limit it fails cleanly too, without exhausting the stack.
  EXPECT_NE(parseFailure(std::string(1'000'000, '[')), "<parsed>");
}

TEST(WriteJson, NonFiniteRealsNeverWriteNonJson) {
  EXPECT_EQ(writeJson(json::value(INFINITY)), "1e999");
  EXPECT_EQ(writeJson(json::value(-INFINITY)), "-1e999");
  const std::string nan = writeJson(json::value(NAN));
  EXPECT_NO_THROW(parseJson(nan)) << nan;
}

}  // namespace
}  // namespace relay
