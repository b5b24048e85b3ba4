// The hand-written answer head against Beast's own serializer: the session relies on the two
// writing the same bytes.
#include "http/answer_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace relay {
namespace {

namespace http = boost::beast::http;

TEST(AnswerHead, WritesTheSameBytesAsBeastsSerializer) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    unsigned status;
    unsigned version;
    Fields fields;
    std::string body;
  } cases[] = {
      {200, 11, {{"content-type", "application/json"}, {"content-length", "2"}}, "{}"},
      {200, 10, {{"content-length", "0"}, {"Connection", "keep-alive"}}, ""},
      {404, 11, {{"content-length", "15"}, {"X-Powered-By", "notification-relay/0.1.0"}}, ""},
      {400, 11, {{"content-type", "text/plain"}, {"Connection", "close"}}, "Bad Request"},
      {413, 11, {{"content-length", "9"}}, "too large"},
      {422, 11, {{"date", "Tue, 15 Dec 2026 04:23:51 GMT"}}, ""},
      {500, 10, {{"content-type", "text/plain"}}, "Internal Server Error"},
      {503, 11, {{"Retry-After", "1"}, {"content-type", "application/json"}}, ""},
      {508, 11, {{"content-type", "application/json"}}, ""},
      // A status Beast knows no reason for, fields repeated, an empty value, a custom name.
      {299, 11, {{"x-a", "1"}, {"x-a", "2"}, {"x-empty", ""}, {"Vary", "a, b"}}, "body"},
      {100, 11, {}, ""},
  };
  for (const auto& c : cases) {
    http::response<http::string_body> res;
    res.result(c.status);
    res.version(c.version);
    for (const auto& [name, value] : c.fields) res.insert(name, value);
    res.body() = c.body;

    std::ostringstream serialized;
    serialized << res;
    EXPECT_EQ(answerHead(res) + c.body, serialized.str()) << "status " << c.status;
  }
}

// The head the session writes straight from an answer, against Beast's serializer writing the
// message the session would otherwise build: every combination of the answer's own fields, the
// body, keep-alive and the HTTP version.
TEST(AnswerHead, WritesAnAnswerAsBeastWritesItsMessage) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    int status;
    Fields fields;
    std::string body;
  } answers[] = {
      {200, {{"content-length", "2"}, {"content-type", "application/json; charset=utf-8"}}, "{}"},
      {200, {}, "plain text"},
      {200, {}, ""},
      {404, {{"Content-Type", "application/json"}}, R"({"detail":"Not Found"})"},
      {503, {{"retry-after", "1"}, {"content-type", "application/json"}}, "{}"},
      {400, {{"content-type", "text/plain"}}, "Bad Request"},
      // The fields the session adds, already there in another letter case: kept, not doubled.
      {200, {{"x-powered-by", "notification-receiver/0.1.0"}, {"DATE", "Mon, 14 Dec 2026"}}, "x"},
      {100, {}, ""},
      {299, {{"x-a", "1"}, {"x-a", "2"}, {"x-empty", ""}}, "body"},
      {599, {}, ""},
  };
  for (const auto& a : answers) {
    for (const bool keepAlive : {true, false}) {
      for (const unsigned version : {10U, 11U}) {
        Answer answer;
        answer.status = a.status;
        for (const auto& [name, value] : a.fields) answer.headers.add(name, value);
        answer.body = a.body;
        const AnswerFraming framing{a.body.size(), keepAlive, version,
                                    "Tue, 15 Dec 2026 04:23:51 GMT", "notification-relay/0.1.0"};
        auto message = answerMessage(answer, framing);
        message.body() = a.body;
        std::ostringstream serialized;
        serialized << message;

        std::string head = "kept:";
        ASSERT_TRUE(appendAnswerHead(head, answer, framing));
        EXPECT_EQ(head + a.body, "kept:" + serialized.str())
            << "status " << a.status << ", keep-alive " << keepAlive << ", version " << version;
      }
    }
  }
}

// Fields whose rules only Beast's message applies: the session falls back to it.
TEST(AnswerHead, LeavesConnectionAndTransferCodingToBeast) {
  for (const char* name : {"Connection", "connection", "Transfer-Encoding", "TRANSFER-ENCODING"}) {
    Answer answer = textAnswer(200, "{}");
    answer.headers.add(name, "close");
    std::string head = "untouched";
    EXPECT_FALSE(appendAnswerHead(head, answer, AnswerFraming{2, true, 11, "d", "s"})) << name;
    EXPECT_EQ(head, "untouched");
  }
}

}  // namespace
}  // namespace relay
