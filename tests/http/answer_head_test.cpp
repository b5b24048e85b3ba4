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

}  // namespace
}  // namespace relay
