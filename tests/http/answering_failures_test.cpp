#include "http/answering_failures.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "http/json_body.hpp"
#include "run_awaitable.hpp"

namespace relay_test {
// A failure kind of the test's own, to show that the text names the kind.
struct DeliveryBroke : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace relay_test

namespace relay {
namespace {

struct Captured {
  std::string level;
  std::string message;
  std::optional<std::string> error;
  std::optional<std::string> stack;
};

// Collects the records that reach the root listener while it lives.
class RecordCapture {
 public:
  RecordCapture() {
    setRootThreshold(kInfo);
    setRootListener([this](const LogRecord& r) {
      records.push_back(
          Captured{std::string(r.level.name), std::string(r.message),
                   r.error ? std::optional<std::string>(*r.error) : std::nullopt,
                   r.stackTrace ? std::optional<std::string>(*r.stackTrace) : std::nullopt});
    });
  }
  ~RecordCapture() { setRootListener(nullptr); }
  std::vector<Captured> records;
};

boost::asio::awaitable<void> yieldOnce() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

Handler throwing(std::exception_ptr failure, bool afterWaiting) {
  return [=](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    if (afterWaiting) co_await yieldOnce();
    std::rethrow_exception(failure);
  };
}

TEST(Guarded, MapsFailuresToAnswers) {
  const struct {
    std::string label;
    std::exception_ptr failure;
    bool afterWaiting;
    int status;
    std::string body;
    std::string contentType;
    bool closeConnection;
    std::string severe;  // empty: no record
  } cases[] = {
      {"addClient", std::make_exception_ptr(FormatError("Missing/invalid field \"url\"")), false,
       422, R"({"detail":"Missing/invalid field \"url\""})", "application/json", false, ""},
      {"notify", std::make_exception_ptr(FormatError("Body must be a JSON object")), true, 422,
       R"({"detail":"Body must be a JSON object"})", "application/json", false, ""},
      {"notify", std::make_exception_ptr(FormatError("bad caf\xC3\xA9")), false, 422,
       "{\"detail\":\"bad caf\xC3\xA9\"}", "application/json; charset=utf-8", false, ""},
      {"addClient", std::make_exception_ptr(BodyTooLarge()), true, 413,
       R"({"detail":"Request body exceeds 16777216 bytes"})", "application/json", true, ""},
      // A malformed chunk is the client's fault: no record, and the connection cannot go on.
      {"addClient", std::make_exception_ptr(MalformedBody("bad chunk")), true, 400,
       R"({"detail":"Request body is malformed: bad chunk"})", "application/json", true, ""},
      {"notify", std::make_exception_ptr(std::runtime_error("boom")), false, 500,
       R"({"detail":"Internal error: std::runtime_error: boom"})", "application/json", false,
       "notify failed: std::runtime_error: boom"},
      {"addClient", std::make_exception_ptr(std::logic_error("late")), true, 500,
       R"({"detail":"Internal error: std::logic_error: late"})", "application/json", false,
       "addClient failed: std::logic_error: late"},
      {"notify", std::make_exception_ptr(relay_test::DeliveryBroke("line1\nline2")), false, 500,
       R"({"detail":"Internal error: relay_test::DeliveryBroke: line1\nline2"})",
       "application/json", false, "notify failed: relay_test::DeliveryBroke: line1\nline2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RecordCapture capture;
    const HandlerRequest request;
    const Answer a = test::runAwaitable(
        answeringFailures(c.label, throwing(c.failure, c.afterWaiting))(request));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("content-type"), c.contentType);
    EXPECT_EQ(a.headers.get("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.closeConnection, c.closeConnection);
    if (c.severe.empty()) {
      EXPECT_TRUE(capture.records.empty());
      continue;
    }
    ASSERT_EQ(capture.records.size(), 1u);
    const Captured& r = capture.records[0];
    EXPECT_EQ(r.level, "SEVERE");
    EXPECT_EQ(r.message, c.severe);
    // The error is the failure's text; the stack trace is there and not empty.
    EXPECT_EQ(r.error, c.severe.substr(c.severe.find(": ") + 2));
    ASSERT_TRUE(r.stack.has_value());
    EXPECT_FALSE(r.stack->empty());
  }
}

TEST(Guarded, AnswerOfTheWorkPassesUnchanged) {
  RecordCapture capture;
  const Handler work = [](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    co_await yieldOnce();
    Answer a = textAnswer(200, "[]");
    a.headers.add("content-type", "application/json");
    co_return a;
  };
  const HandlerRequest request;
  const Answer a = test::runAwaitable(answeringFailures("notify", work)(request));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(a.headers.get("content-type"), "application/json");
  EXPECT_TRUE(capture.records.empty());
}

TEST(Guarded, BodyThatIsNotAnObjectGets422Of39Bytes) {
  RecordCapture capture;
  const Handler work = [](const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
    boost::json::object body = co_await readJsonObject(request);
    co_return textAnswer(200, "unreachable");
  };
  for (const std::string body : {"[1,2]", "null", "42"}) {
    SCOPED_TRACE(body);
    HandlerRequest request;
    request.method = "POST";
    request.headers.add("content-type", "application/json");
    request.readBody = [body]() -> boost::asio::awaitable<std::string> { co_return body; };
    const Answer a = test::runAwaitable(answeringFailures("addClient", work)(request));
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, R"({"detail":"Body must be a JSON object"})");
    EXPECT_EQ(a.headers.get("content-length"), "39");
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
  }
  EXPECT_TRUE(capture.records.empty());
}

// An unreachable registry: every request gets 503 with Retry-After, but only the first failure of
// the outage is recorded; the request served after it records the recovery.
TEST(Guarded, UnavailableIsAnswered503WithRetryAfterAndRecordedOncePerOutage) {
  RecordCapture capture;
  const HandlerRequest request;
  const auto failure = std::make_exception_ptr(Unavailable("Registry unavailable: gone"));
  for (int i = 0; i < 3; ++i) {
    const Handler guarded = i % 2 == 0 ? answeringFailures("addClient", throwing(failure, true))
                                       : answeringUnavailable("health", throwing(failure, false));
    const Answer a = test::runAwaitable(guarded(request));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, R"({"detail":"Registry unavailable: gone"})");
    EXPECT_EQ(a.headers.get("retry-after"), "2");
    EXPECT_FALSE(a.closeConnection);
  }
  const Handler served = [](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    co_return textAnswer(200, "{}");
  };
  EXPECT_EQ(test::runAwaitable(answeringUnavailable("health", served)(request)).status, 200);
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_EQ(capture.records[0].level, "SEVERE");
  EXPECT_EQ(capture.records[0].message, "addClient failed: Registry unavailable: gone");
  EXPECT_FALSE(capture.records[0].stack.has_value());
  EXPECT_EQ(capture.records[1].level, "INFO");
  EXPECT_TRUE(capture.records[1].message.starts_with("Requests served again after 3 failed in "))
      << capture.records[1].message;
}

}  // namespace
}  // namespace relay
