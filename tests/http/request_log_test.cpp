/*
 * Checks the request log in three parts. requestLogLine builds the success line: start stamp, then
 * one space and the elapsed time as H:MM:SS.micro right-aligned to 15 characters. Next come the
 * method as received padded to seven characters plus a space, then the status in brackets and the
 * encoded path with ?query when the query is non-empty. requestFailureLine builds a tab-separated
 * failure record. logRequests wraps a Handler, times it, writes exactly one line to standard
 * output, and passes on either the answer or the same exception.
 */
#include "http/request_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>

#include "run_awaitable.hpp"
#include "support/captured_output.hpp"

namespace relay {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::seconds;

TEST(RequestLogLine, Format) {
  // The start stamp is given as text and appears unchanged, so the shorter stamp in the last row
  // passes through as is.
  const std::string t = "2025-03-07T09:05:03.042017";
  const struct {
    std::string start;
    microseconds elapsed;
    std::string method;
    int status;
    std::string path;
    std::string query;
    std::string line;
  } cases[] = {
      {t, microseconds(1234), "GET", 200, "/health", "",
       t + "  0:00:00.001234 GET     [200] /health\n"},
      {t, microseconds(0), "POST", 422, "/notify", "",
       t + "  0:00:00.000000 POST    [422] /notify\n"},
      {t, microseconds(5), "HEAD", 200, "/health", "x=1",
       t + "  0:00:00.000005 HEAD    [200] /health?x=1\n"},
      // The method as received, letter case kept.
      {t, microseconds(1), "post", 404, "/x", "", t + "  0:00:00.000001 post    [404] /x\n"},
      // Seven letters or more: one space, nothing cut.
      {t, microseconds(1), "OPTIONS", 404, "/x", "", t + "  0:00:00.000001 OPTIONS [404] /x\n"},
      {t, microseconds(1), "PROPFIND", 404, "/x", "", t + "  0:00:00.000001 PROPFIND [404] /x\n"},
      {t, microseconds(1), "", 404, "/x", "", t + "  0:00:00.000001         [404] /x\n"},
      // The path and the query in their encoded form.
      {t, microseconds(1), "GET", 404, "/caf%C3%A9", "a=%20+b&c",
       t + "  0:00:00.000001 GET     [404] /caf%C3%A9?a=%20+b&c\n"},
      // Elapsed texts of 14, 15 and 16 characters.
      {t, hours(9) + microseconds(3'599'999'999), "GET", 200, "/x", "",
       t + "  9:59:59.999999 GET     [200] /x\n"},
      {t, hours(10), "GET", 200, "/x", "", t + " 10:00:00.000000 GET     [200] /x\n"},
      {t, hours(12) + seconds(187) + microseconds(500'000), "GET", 200, "/x", "",
       t + " 12:03:07.500000 GET     [200] /x\n"},
      {t, hours(100) + microseconds(1), "GET", 200, "/x", "",
       t + " 100:00:00.000001 GET     [200] /x\n"},
      // A start time without microsecond digits.
      {"2025-03-07T09:05:03.042", microseconds(1234), "GET", 500, "/x", "",
       "2025-03-07T09:05:03.042  0:00:00.001234 GET     [500] /x\n"},
  };
  for (const auto& c : cases) {
    // Method padding in the rows: "GET" gets five spaces and "POST" four. "OPTIONS" and "PROPFIND"
    // get one, and an empty method gets eight.
    EXPECT_EQ(requestLogLine(c.start, c.elapsed, c.method, c.status, c.path, c.query), c.line);
  }
}

TEST(RequestFailureLine, Format) {
  // The failure record's stamp has a space where the success line has T. Either way, the text
  // given appears unchanged.
  const std::string t = "2025-03-07 09:05:03.042017";
  const struct {
    microseconds elapsed;
    std::string method;
    std::string path;
    std::string query;
    std::string line;
  } cases[] = {
      {microseconds(1234), "get", "/x", "a=1",
       "[ERROR] " + t + "\t0:00:00.001234\tget\t/x?a=1\nstd::runtime_error: boom\n#0 f\n#1 g\n"},
      {hours(10), "PROPFIND", "/x", "",
       "[ERROR] " + t + "\t10:00:00.000000\tPROPFIND\t/x\nstd::runtime_error: boom\n#0 f\n#1 g\n"},
  };
  for (const auto& c : cases) {
    // Fields are separated by tabs, with no padding. The description and the trace each take their
    // own lines, and the trace gains a final newline.
    EXPECT_EQ(requestFailureLine(t, c.elapsed, c.method, c.path, c.query,
                                 "std::runtime_error: boom", "#0 f\n#1 g"),
              c.line);
  }
}

HandlerRequest loggedRequest(std::string method, std::string path, std::string query) {
  HandlerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// The elapsed time in a success line, in microseconds.
long long elapsedMicros(const std::string& line) {
  // The stamp may carry three or six fraction digits. Groups 2 to 5 hold hours, minutes, seconds
  // and microseconds, and the hours have no upper bound.
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? +(\d+):(\d\d):(\d\d)\.(\d{6}) .*\n$)");
  std::smatch m;
  // -1 on any mismatch, which then fails the lower-bound check on the elapsed time.
  if (!std::regex_match(line, m, kLine)) return -1;
  // Example: for 12:03:07.500000, ((12*60+3)*60+7)*1,000,000+500,000 = 43,387,500,000.
  return ((std::stoll(m[2]) * 60 + std::stoll(m[3])) * 60 + std::stoll(m[4])) * 1'000'000 +
         std::stoll(m[5]);
}

TEST(LogRequests, PrintsOneLineAndPassesTheAnswerThrough) {
  const Handler inner = [](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    // The stopwatch covers the handler's waiting.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
    Answer a = textAnswer(201, "made");
    a.headers.add("content-type", "text/plain");
    // Status, body, a header and the close flag all differ from the defaults, so getting them back
    // shows the wrapper kept each one.
    a.closeConnection = true;
    co_return a;
  };
  const HandlerRequest r = loggedRequest("post", "/x", "q=1");
  test::CapturedOutput captured;
  // logRequests(inner) is itself a Handler. Its awaitable runs on runAwaitable's private
  // io_context, so the 30 ms timer really waits.
  const Answer a = test::runAwaitable(logRequests(inner)(r));
  const std::string out = captured.out();
  EXPECT_EQ(captured.writes().size(), 1u);
  EXPECT_EQ(captured.err(), "");

  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "made");
  EXPECT_EQ(a.headers.get("content-type"), "text/plain");
  // textAnswer counts the four bytes of "made"; the wrapper leaves that count as it is.
  EXPECT_EQ(a.headers.get("content-length"), "4");
  EXPECT_TRUE(a.closeConnection);

  EXPECT_TRUE(out.ends_with(" post    [201] /x?q=1\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const long long took = elapsedMicros(out);
  EXPECT_GE(took, 30'000) << out;
  // The lower bound shows the wait was timed. The ten-second upper bound only catches a reading
  // that is far off.
  EXPECT_LT(took, 10'000'000) << out;
}

TEST(LogRequests, FailurePrintsTheFailureLineAndPassesTheSameFailureOn) {
  const Handler inner = [](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    throw std::out_of_range("boom");
    // co_return makes the lambda a coroutine, so the throw happens inside the awaitable run by the
    // wrapper.
    co_return Answer{};
  };
  const HandlerRequest r = loggedRequest("GET", "/x", "a=1");
  test::CapturedOutput captured;
  std::string failure;
  try {
    test::runAwaitable(logRequests(inner)(r));
  } catch (const std::out_of_range& e) {
    failure = e.what();
  }
  const std::string out = captured.out();
  // A failure also takes a single write, on standard output, so err stays empty.
  EXPECT_EQ(captured.writes().size(), 1u);
  EXPECT_EQ(captured.err(), "");
  EXPECT_EQ(failure, "boom");
  // The record names the exception's type and message, then ends with a non-empty trace.
  static const std::regex kFailure(
      R"(^\[ERROR\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?\t\d+:\d\d:\d\d\.\d{6}\tGET\t/x\?a=1\nstd::out_of_range: boom\n[^]+\n$)");
  EXPECT_TRUE(std::regex_match(out, kFailure)) << out;
}

}  // namespace
}  // namespace relay
