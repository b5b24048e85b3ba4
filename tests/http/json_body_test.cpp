/*
 * Covers the JSON body path. parseJsonObjectBody decodes the body by the charset parameter of an
 * optional Content-Type and requires a JSON object; it throws FormatError otherwise.
 * readJsonObject validates the Content-Type before it awaits the request's readBody, so a bad
 * media type leaves the body unread. jsonAnswer serialises a value into an answer with exactly two
 * headers: a content-type and a content-length counted in bytes.
 */
#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "http/json_answer.hpp"
#include "http/request.hpp"
#include "run_awaitable.hpp"

namespace relay {
namespace {

// What reading gave: the object written back as JSON, or "422: " and the format error's message.
std::string readBody(std::optional<std::string> contentType, std::string body) {
  // Folding success and FormatError into one string lets a single table hold both outcomes. Any
  // other exception escapes and fails the test.
  try {
    const boost::json::object obj = parseJsonObjectBody(contentType, std::move(body));
    return writeJson(obj);
  } catch (const FormatError& e) {
    return std::string("422: ") + e.what();
  }
}

TEST(ParseJsonObjectBody, CharsetsMediaTypesAndNonObjects) {
  // The exact message for a body that is valid JSON but not an object. Prefix-only rows are
  // checked against it so a decoder failure cannot be mistaken for it.
  const std::string kObject = "422: Body must be a JSON object";
  const struct {
    std::optional<std::string> contentType;
    std::string body;
    std::string result;  // exact, or a prefix when `prefixOnly`
    // prefixOnly covers messages whose tail comes from the decoder or quotes the bad media type.
    // That tail is not fixed by this test.
    bool prefixOnly = false;
  } cases[] = {
      {std::nullopt, R"({"a":1,"b":[true,null]})", R"({"a":1,"b":[true,null]})"},
      {"application/json", R"({"k":"caf\u00e9"})", "{\"k\":\"caf\xC3\xA9\"}"},
      // The type plays no part; only the charset parameter counts.
      {"text/plain", "{\"k\":\"caf\xC3\xA9\"}", "{\"k\":\"caf\xC3\xA9\"}"},
      {"application/octet-stream; charset=utf-8", "{}", "{}"},
      // Not objects.
      {std::nullopt, "[1,2]", kObject},
      {std::nullopt, "null", kObject},
      {std::nullopt, "42", kObject},
      {std::nullopt, "\"text\"", kObject},
      {std::nullopt, "true", kObject},
      {"application/json", " [] ", kObject},
      // Not JSON: the reader's own short description.
      {std::nullopt, "", "422: incomplete JSON"},
      {"application/json", "{\"a\":1", "422: incomplete JSON"},
      {std::nullopt, "{} {}", "422: extra data"},
      // ISO-8859-1 named in upper case: byte 0xE9 is é.
      {"application/json; charset=ISO-8859-1", "{\"k\":\"caf\xE9\"}", "{\"k\":\"caf\xC3\xA9\"}"},
      {"application/json;charset=\"latin1\"", "{\"k\":\"\xFF\"}", "{\"k\":\"\xC3\xBF\"}"},
      {"application/json; CHARSET=l1", "{\"k\":\"\xE9\"}", "{\"k\":\"\xC3\xA9\"}"},
      // US-ASCII refuses high bytes.
      {"application/json; charset=us-ascii", "{\"k\":\"caf\xE9\"}", "422: ", true},
      {"application/json; charset=us-ascii", "{\"k\":\"cafe\"}", "{\"k\":\"cafe\"}"},
      // No charset: UTF-8, strictly.
      {std::nullopt, "{\"k\":\"caf\xE9\"}", "422: ", true},
      {"application/json", "{\"k\":\"\xED\xA0\x80\"}", "422: ", true},
      // An unknown charset name means UTF-8: valid UTF-8 reads, a Latin-1 byte does not.
      {"application/json; charset=utf8", "{\"k\":\"caf\xC3\xA9\"}", "{\"k\":\"caf\xC3\xA9\"}"},
      {"application/json; charset=utf8", "{\"k\":\"caf\xE9\"}", "422: ", true},
      {"application/json; charset=koi8-r", "{\"k\":\"caf\xC3\xA9\"}", "{\"k\":\"caf\xC3\xA9\"}"},
      // A content-type that is not a media type fails even when the body is fine.
      {"json", R"({"a":1})", "422: Invalid media type: ", true},
      {"", R"({"a":1})", "422: Invalid media type: ", true},
      {"application/json; charset", R"({"a":1})", "422: Invalid media type: ", true},
  };
  for (const auto& c : cases) {
    // The trace names each row by its content-type and printed body, because the raw high bytes
    // would not read well in a failure message.
    SCOPED_TRACE(c.contentType.value_or("<no content-type>") + " | " +
                 ::testing::PrintToString(c.body));
    const std::string result = readBody(c.contentType, c.body);
    if (c.prefixOnly) {
      EXPECT_TRUE(result.starts_with(c.result)) << result;
      // A decoder's own description, not one of the other messages.
      if (c.result == "422: ") {
        // A strictly longer result proves some description follows the bare "422: " prefix.
        EXPECT_GT(result.size(), c.result.size());
        EXPECT_FALSE(result.starts_with(kObject)) << result;
        EXPECT_FALSE(result.starts_with("422: Invalid media type")) << result;
      }
    } else {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(ReadJsonObject, ChecksTheMediaTypeBeforeReadingTheBody) {
  const struct {
    std::optional<std::string> contentType;
    std::string body;
    // Whether the readBody coroutine ran. false for an invalid media type shows the header is
    // checked before any body is read.
    bool bodyRead;
    std::string result;
  } cases[] = {
      {"json", R"({"a":1})", false, "422: Invalid media type: "},
      {"application/json; charset=latin1", "{\"a\":\"\xE9\"}", true, "{\"a\":\"\xC3\xA9\"}"},
      {std::nullopt, "[1,2]", true, "422: Body must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HandlerRequest request;
    request.method = "POST";
    request.path = "/addClient";
    if (c.contentType) request.headers.add("Content-Type", *c.contentType);
    bool bodyRead = false;
    // The lambda captures c and bodyRead by reference. That holds because runAwaitable finishes
    // the awaitable before the iteration ends.
    request.readBody = [&]() -> boost::asio::awaitable<std::string> {
      bodyRead = true;
      co_return c.body;
    };
    std::string result;
    try {
      result = writeJson(test::runAwaitable(readJsonObject(request)));
    } catch (const FormatError& e) {
      result = std::string("422: ") + e.what();
    }
    // starts_with, because the invalid media type message carries text after the part fixed here.
    EXPECT_TRUE(result.starts_with(c.result)) << result;
    EXPECT_EQ(bodyRead, c.bodyRead);
  }
}

TEST(ReadJsonObject, BodyFailuresPassThrough) {
  HandlerRequest request;
  // The co_return below makes this lambda a coroutine. So BodyTooLarge surfaces when the body is
  // awaited, not when readBody is called.
  request.readBody = []() -> boost::asio::awaitable<std::string> {
    throw BodyTooLarge();
    co_return "";
  };
  // readJsonObject lets BodyTooLarge pass unchanged instead of turning it into a FormatError.
  EXPECT_THROW(test::runAwaitable(readJsonObject(request)), BodyTooLarge);
}

TEST(JsonAnswer, ContentTypeAndLengthInBytes) {
  const struct {
    int status;
    boost::json::value value;
    std::string body;
    std::string contentType;
  } cases[] = {
      {422,
       {{"detail", "Body must be a JSON object"}},
       R"({"detail":"Body must be a JSON object"})",
       "application/json"},
      {200, boost::json::array{1, "x", nullptr}, R"([1,"x",null])", "application/json"},
      {200, {{"k", "\x7F"}}, "{\"k\":\"\x7F\"}", "application/json"},
      {200, {{"k", "caf\xC3\xA9"}}, "{\"k\":\"caf\xC3\xA9\"}", "application/json; charset=utf-8"},
      {500,
       {{"detail", "\xF0\x9F\x98\x80"}},
       "{\"detail\":\"\xF0\x9F\x98\x80\"}",
       "application/json; charset=utf-8"},
  };
  // In these rows, only bodies holding bytes above 0x7F get "; charset=utf-8"; the 0x7F row keeps
  // plain application/json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = jsonAnswer(c.status, c.value);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("content-type"), c.contentType);
    // content-length is the byte size of the written body, so each two-byte or four-byte character
    // counts per byte.
    EXPECT_EQ(a.headers.get("content-length"), std::to_string(c.body.size()));
    // Exactly two fields, content-type and content-length, and the connection stays open.
    EXPECT_EQ(a.headers.fields().size(), 2u);
    EXPECT_FALSE(a.closeConnection);
  }
  // The 422 answer for a body that is not an object is 39 bytes.
  EXPECT_EQ(
      jsonAnswer(422, {{"detail", "Body must be a JSON object"}}).headers.get("content-length"),
      "39");
  // {"k":"é"}: 9 characters, 10 bytes.
  EXPECT_EQ(jsonAnswer(200, {{"k", "\xC3\xA9"}}).headers.get("content-length"), "10");
}

}  // namespace
}  // namespace relay
