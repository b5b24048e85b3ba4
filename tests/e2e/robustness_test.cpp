// Hardening against the real binary: receivers that hang, break or flood, senders that leave in
// the middle of a notification, and requests whose framing is ambiguous. The relay must keep
// serving, give every receiver its own record, keep its memory bounded, return to the open
// descriptors it started with, and never read two requests out of one.
#include <gtest/gtest.h>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"

namespace relay::e2e {
namespace {

using namespace std::string_literals;

// Requests whose body length could be read two ways are refused with 400 and the connection
// closed; the others are read one way only. "/smuggled" is where a second reading of the same
// bytes would lead, so it must never be served.
TEST(RobustFront, AmbiguousFramingIsRefusedOrReadOneWay) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string post = "POST /nowhere HTTP/1.1\r\nHost: r\r\n";
  const std::string json =
      "POST /addClient HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"content-length, then transfer-encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"transfer-encoding, then content-length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"two different content-lengths",
       post + "Content-Length: 0\r\nContent-Length: 35\r\n\r\n" + smuggled,
       {400}},
      {"a content-length list of two values",
       post + "Content-Length: 0, 35\r\n\r\n" + smuggled,
       {400}},
      {"a signed content-length", post + "Content-Length: +0\r\n\r\n" + smuggled, {400}},
      {"a content-length beyond 64 bits",
       post + "Content-Length: 99999999999999999999999\r\n\r\n" + smuggled,
       {400}},
      {"transfer-encoding without chunked",
       post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       {400}},
      {"an empty transfer-encoding", post + "Transfer-Encoding: \r\n\r\n" + smuggled, {400}},
      {"chunked, then another coding",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"chunked twice",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"a coding without chunked beside content-length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
       {400}},
      {"chunked in HTTP/1.0",
       "POST /nowhere HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       {400}},
      {"two transfer-encoding fields, chunked last",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {404, 404}},
      {"a folded field",
       "GET /nowhere HTTP/1.1\r\nHost: r\r\nX-Fold: a\r\n b\r\n\r\n" + next,
       {404, 404}},
      {"a folded transfer-encoding",
       post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + next,
       {404, 404}},
      {"a fold hides transfer-encoding inside another field",
       post + "Content-Length: 5\r\nX: y\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {404, 404}},
      {"bare LF line ends", "GET /nowhere HTTP/1.1\nHost: r\n\n" + smuggled, {400}},
      {"a bare LF ends the head", post + "Content-Length: 35\r\n\n" + smuggled, {400}},
      {"a bare CR", "GET /nowhere HTTP/1.1\rHost: r\r\n\r\n" + smuggled, {400}},
      {"NUL in the target", "GET /no\0where HTTP/1.1\r\nHost: r\r\n\r\n"s, {400}},
      {"NUL in a field name", "GET /nowhere HTTP/1.1\r\nX\0: a\r\n\r\n"s, {400}},
      {"NUL in a field value", "GET /nowhere HTTP/1.1\r\nX: a\0b\r\n\r\n"s, {400}},
      {"NUL in content-length", post + "Content-Length: 0\0\r\n\r\n"s + smuggled, {400}},
      {"NUL in a JSON body", json + "Content-Length: 3\r\n\r\n{\0}"s, {422}},
      {"a chunk size that is not hexadecimal",
       json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + smuggled,
       {500}},
      {"a bad chunk that nobody reads",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + smuggled,
       {404}},
      {"a chunk extension and a trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n2;a=b\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n" + next,
       {404, 404}},
  };

  auto relay = RelayProcess::listening();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(relay->port());
    conn.trySend(c.bytes);
    conn.shutdownWrite();
    const std::string raw = conn.readUntilClose();
    std::vector<int> statuses;
    for (std::string_view rest = raw; !rest.empty();) {
      const HttpAnswer a = parseAnswer(rest);
      statuses.push_back(a.status);
      rest.remove_prefix(a.raw.size());
    }
    EXPECT_EQ(statuses, c.statuses) << raw;
  }
  // Every request that reached the router is logged before its answer is written.
  EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/sync")).status, 404);
  ASSERT_TRUE(relay->waitForStdout("] /sync\n"));
  EXPECT_EQ(relay->stdoutText().find("/smuggled"), std::string::npos) << relay->stdoutText();
  EXPECT_TRUE(relay->running());
}

}  // namespace
}  // namespace relay::e2e
