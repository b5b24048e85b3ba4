// The HTTP front against the real binary over real sockets: the not-found answer, the front's
// own 400 answers and reports, the request log line, keep-alive and oversized bodies. Every
// path used here is one that no route serves.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"

namespace relay::e2e {
namespace {

// The relay runs 5:30 hours ahead of UTC, so local and UTC times cannot be mistaken.
constexpr long kZoneOffsetSeconds = 5 * 3600 + 30 * 60;

Environment frontEnvironment() {
  Environment env = anyPort();
  env.emplace_back("TZ", "XYZ-05:30");
  return env;
}

// Seconds between "YYYY-MM-DD?HH:MM:SS" read as UTC and now.
long secondsFromNow(const std::string& text, long offsetSeconds) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*c%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return 1'000'000;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long>(timegm(&tm)) - offsetSeconds - static_cast<long>(std::time(nullptr));
}

const std::regex kRequestLine(
    R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?) ( *\d+:\d\d:\d\d\.\d{6}) (.*)$)");

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = RelayProcess::listening(frontEnvironment());
    port_ = relay_->port();
  }

  // The request log lines printed so far (every stdout line after the listening line).
  std::vector<std::string> requestLines() const {
    auto lines = relay_->stdoutLines();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // Sends a request that is logged and waits for its line, so that every line of the requests
  // before it is on standard output too.
  void syncWithLog() {
    const std::string target = "/sync-" + std::to_string(++syncs_);
    EXPECT_EQ(sendAndRead(port_, requestText("GET", target)).status, 404);
    EXPECT_TRUE(relay_->waitForStdout(target + "\n")) << relay_->stdoutText();
  }

  std::unique_ptr<RelayProcess> relay_;
  std::uint16_t port_ = 0;
  int syncs_ = 0;
};

void expectDateAndPoweredBy(const HttpAnswer& a) {
  EXPECT_EQ(a.headerCount("date"), 1u) << a.raw;
  EXPECT_EQ(a.headerCount("x-powered-by"), 1u) << a.raw;
  EXPECT_NE(a.header("x-powered-by").value_or(""), "");
  const std::string date = a.header("date").value_or("");
  static const std::regex kHttpDate(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  EXPECT_TRUE(std::regex_match(date, kHttpDate)) << date;
  // The date is UTC, not the relay's local time.
  std::tm tm{};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
  EXPECT_LE(std::labs(static_cast<long>(timegm(&tm)) - static_cast<long>(std::time(nullptr))), 5)
      << date;
}

TEST_F(Front, UnmatchedRequestsGetTheNotFoundAnswer) {
  const struct {
    std::string request;
  } cases[] = {
      {requestText("GET", "/nowhere")},
      {requestText("GET", "/nowhere?x=1")},
      {requestText("POST", "/nowhere", R"({"a":1})", {{"Content-Type", "application/json"}})},
      {requestText("PUT", "/notify", "x")},
      {requestText("OPTIONS", "/notify")},
      {requestText("DELETE", "/health")},
      {requestText("PROPFIND", "/x")},
      {requestText("GET", "/Health")},
      {requestText("GET", "/health/")},
      {requestText("POST", "/health")},
      {requestText("GET", "/notify")},
      {requestText("GET", "/addClient")},
      {requestText("get", "/nowhere")},
      {"GET http://example.com/nowhere?y HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"GET /nowhere HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpAnswer a = sendAndRead(port_, c.request);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.reason, "Not Found");
    EXPECT_EQ(a.body, "Route not found");
    EXPECT_EQ(a.headerCount("content-length"), 1u);
    EXPECT_EQ(a.header("content-length"), "15");
    EXPECT_EQ(a.header("transfer-encoding"), std::nullopt);
    // The router gives no content type; the front's default is plain text.
    EXPECT_EQ(a.headerCount("content-type"), 1u);
    EXPECT_TRUE(a.header("content-type").value_or("").starts_with("text/plain"));
    expectDateAndPoweredBy(a);
  }
}

TEST_F(Front, HeadOfAnUnknownPathHasNoBodyBytes) {
  RawConnection c(port_);
  c.send(requestText("HEAD", "/nowhere"));
  const HttpAnswer head = c.readAnswer(/*toHead=*/true);
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.header("content-length"), "15");
  EXPECT_EQ(head.body, "");
  expectDateAndPoweredBy(head);
  // Body bytes after the HEAD answer would be read as the start of the next answer.
  c.send(requestText("GET", "/nowhere"));
  const HttpAnswer next = c.readAnswer();
  EXPECT_EQ(next.status, 404);
  EXPECT_EQ(next.body, "Route not found");
}

TEST_F(Front, RequestLogLineForEachRequestThatReachesTheRouter) {
  const struct {
    std::string method;
    std::string target;
    std::string rest;  // the line after the elapsed time
  } cases[] = {
      {"GET", "/x?a=1", "GET     [404] /x?a=1"},
      {"GET", "/x?", "GET     [404] /x"},
      {"GET", "/caf%C3%A9?q=%C3%A9+b", "GET     [404] /caf%C3%A9?q=%C3%A9+b"},
      {"get", "/lower", "get     [404] /lower"},
      {"POST", "/nowhere", "POST    [404] /nowhere"},
      {"OPTIONS", "/x", "OPTIONS [404] /x"},
      {"PROPFIND", "/x", "PROPFIND [404] /x"},
      {"HEAD", "/x?h", "HEAD    [404] /x?h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::size_t before = requestLines().size();
    const HttpAnswer a = sendAndRead(port_, requestText(c.method, c.target), c.method == "HEAD");
    EXPECT_EQ(a.status, 404);
    ASSERT_TRUE(relay_->waitForStdout(c.rest + "\n")) << relay_->stdoutText();
    const auto lines = requestLines();
    ASSERT_EQ(lines.size(), before + 1) << relay_->stdoutText();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, kRequestLine)) << lines.back();
    EXPECT_EQ(m[4], c.rest);
    // The start time is local time, close to now.
    EXPECT_LE(std::labs(secondsFromNow(m[1], kZoneOffsetSeconds)), 5) << m[1];
    // Below ten hours the elapsed text is padded with one space.
    const std::string elapsed = m[3];
    EXPECT_TRUE(std::regex_match(elapsed, std::regex(R"( 0:00:\d\d\.\d{6})"))) << elapsed;
  }
}

// What the front refuses before the router: 400 "Bad Request", a report on standard error, and
// no request log line.
TEST_F(Front, UndecodableTargetsAreRefusedAtIntake) {
  const std::string targets[] = {
      "/%FF", "/a/%zz", "/%C0%AF", "/x?a=%FF", "/x?a=%E2%82", "/x#frag", "http://h/%ff",
  };
  std::size_t reports = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const HttpAnswer a = sendAndRead(port_, requestText("GET", target));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.reason, "Bad Request");
    EXPECT_EQ(a.body, "Bad Request");
    EXPECT_EQ(a.header("content-type"), "text/plain");
    EXPECT_EQ(a.header("content-length"), "11");
    expectDateAndPoweredBy(a);
    ++reports;
    // Each report: "ERROR - " and the local time, the message, the stack trace.
    const auto reported = [&] {
      const std::string err = relay_->stderrText();
      std::size_t n = 0;
      for (auto p = err.find("Error parsing request.\n"); p != std::string::npos;
           p = err.find("Error parsing request.\n", p + 1)) {
        ++n;
      }
      return n;
    };
    for (int i = 0; i < 500 && reported() < reports; ++i) {
      relay_->waitForStderr("\n", 10ms);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reported(), reports) << relay_->stderrText();
  }
  const std::string err = relay_->stderrText();
  static const std::regex kReport(
      R"(ERROR - (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?)\nError parsing request\.\n([^\n]+)\n([^\n]+)\n)");
  std::size_t matched = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), kReport), end; it != end; ++it) {
    ++matched;
    EXPECT_LE(std::labs(secondsFromNow((*it)[1], kZoneOffsetSeconds)), 5) << (*it)[1];
  }
  EXPECT_EQ(matched, reports) << err;

  syncWithLog();
  const auto lines = requestLines();
  ASSERT_EQ(lines.size(), 1u) << relay_->stdoutText();
  EXPECT_TRUE(lines[0].ends_with(" [404] /sync-1")) << lines[0];
}

TEST_F(Front, MalformedRequestHeadsGet400) {
  const std::string requests[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "G\x01T /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(::testing::PrintToString(request));
    const std::string raw = sendAndReadUntilClose(port_, request);
    const HttpAnswer a = parseAnswer(raw);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Bad Request");
    EXPECT_EQ(a.raw, raw) << "bytes after the answer";
  }
  EXPECT_TRUE(relay_->waitForStderr("Error parsing request.\n")) << relay_->stderrText();
  syncWithLog();
  EXPECT_EQ(requestLines().size(), 1u) << relay_->stdoutText();
  EXPECT_TRUE(relay_->running());
}

// A body whose chunked framing breaks, read by /addClient or /notify, is the client's fault: 400
// {"detail": …} with the connection closed, a request log line, no SEVERE record and no report,
// the registry untouched, and the bytes after it never read as a request.
TEST_F(Front, MalformedChunkInABodyThatIsReadGets400) {
  const struct {
    const char* path;
    const char* chunks;
    const char* body;
  } cases[] = {
      {"/addClient", "zz\r\n{}\r\n0\r\n\r\n",
       R"({"detail":"Request body is malformed: bad chunk"})"},
      {"/notify", "zz\r\n{}\r\n0\r\n\r\n", R"({"detail":"Request body is malformed: bad chunk"})"},
      {"/addClient", "1\r\n{}\r\n0\r\n\r\n",
       R"({"detail":"Request body is malformed: bad chunk"})"},
      {"/notify", "2;=\r\n{}\r\n0\r\n\r\n",
       R"({"detail":"Request body is malformed: bad chunk extension"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + ::testing::PrintToString(c.chunks));
    const std::string raw = sendAndReadUntilClose(
        port_, std::string("POST ") + c.path +
                   " HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n" +
                   c.chunks + "GET /smuggled HTTP/1.1\r\nHost: r\r\n\r\n");
    const HttpAnswer a = parseAnswer(raw);
    EXPECT_EQ(a.raw, raw) << "bytes after the answer";
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.reason, "Bad Request");
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.header("connection"), "close");
    expectDateAndPoweredBy(a);
  }
  syncWithLog();
  EXPECT_EQ(requestLines().size(), std::size(cases) + 1) << relay_->stdoutText();
  for (const auto& line : requestLines()) {
    if (line.ends_with("/sync-1")) continue;
    EXPECT_NE(line.find(" POST    [400] /"), std::string::npos) << line;
  }
  EXPECT_EQ(relay_->stdoutText().find("SEVERE"), std::string::npos) << relay_->stdoutText();
  EXPECT_EQ(relay_->stdoutText().find("/smuggled"), std::string::npos) << relay_->stdoutText();
  EXPECT_EQ(relay_->stderrText(), "");
  const HttpAnswer health = sendAndRead(port_, requestText("GET", "/health"));
  EXPECT_NE(health.body.find(R"("forward_to":{})"), std::string::npos) << health.body;
}

TEST_F(Front, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection c(port_);
  c.send(requestText("GET", "/first"));
  EXPECT_EQ(c.readAnswer().status, 404);
  c.send(requestText("POST", "/second", "some body"));
  EXPECT_EQ(c.readAnswer().body, "Route not found");
  // Pipelined: both requests in one write, both answered in order.
  c.send(requestText("GET", "/third") + requestText("DELETE", "/fourth"));
  EXPECT_EQ(c.readAnswer().status, 404);
  EXPECT_EQ(c.readAnswer().status, 404);
  ASSERT_TRUE(relay_->waitForStdout("/fourth\n"));
  const auto lines = requestLines();
  ASSERT_EQ(lines.size(), 4u) << relay_->stdoutText();
  EXPECT_TRUE(lines[2].ends_with("GET     [404] /third"));
  EXPECT_TRUE(lines[3].ends_with("DELETE  [404] /fourth"));
}

TEST_F(Front, ConnectionEndsWhenTheClientAsksForIt) {
  const struct {
    std::string request;
  } cases[] = {
      {requestText("GET", "/bye", "", {{"Connection", "close"}})},
      {"GET /old HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(port_);
    conn.send(c.request);
    EXPECT_EQ(conn.readAnswer().status, 404);
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(Front, AnswersSpeakTheRequestsVersion) {
  RawConnection conn(port_);
  conn.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const HttpAnswer first = conn.readAnswer();
  EXPECT_EQ(first.version, "HTTP/1.0");
  EXPECT_EQ(first.header("connection"), "keep-alive");
  conn.send("GET /older HTTP/1.0\r\n\r\n");
  EXPECT_EQ(conn.readAnswer().version, "HTTP/1.0");
  EXPECT_TRUE(conn.closedByPeer());
}

// A body over the 16 MiB limit, which nobody reads, neither crashes the relay nor stops it
// from serving. Both framings: content-length and chunked.
TEST_F(Front, OversizedBodyForAnUnknownRouteLeavesTheRelayServing) {
  const std::size_t chunkSize = 1 << 20;
  const std::size_t chunks = 17;
  const std::string chunk(chunkSize, 'x');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    RawConnection c(port_, 60s);
    std::string head = "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(chunks * chunkSize) + "\r\n\r\n";
    // The relay may answer and close before it has taken every byte.
    bool sending = c.trySend(head);
    for (std::size_t i = 0; sending && i < chunks; ++i) {
      sending = chunked ? c.trySend("100000\r\n" + chunk + "\r\n") : c.trySend(chunk);
    }
    if (sending && chunked) c.trySend("0\r\n\r\n");
    try {
      const HttpAnswer a = c.readAnswer();
      EXPECT_TRUE(a.status == 404 || a.status == 413) << a.raw;
    } catch (const std::runtime_error& e) {
      // A relay that closed early may have reset the connection before the answer was read.
      std::cerr << "no answer to the oversized request: " << e.what() << "\n";
    }
    EXPECT_TRUE(relay_->running());
    const HttpAnswer after = sendAndRead(port_, requestText("GET", "/after"));
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(after.body, "Route not found");
  }
}

}  // namespace
}  // namespace relay::e2e
