/*
 * Tests the /notify handler: the record built from each receiver's outcome, the order and overlap
 * of deliveries, the stale-entry pass before the snapshot, rejection of bad bodies, escaping in
 * the log, and yielding to the loop while skipping paused receivers. NotifyFixture gives the
 * handler a store whose clock the test moves and a scripted sender that logs a marker and may
 * wait. A root log listener collects every message. The sender's "(delivery to ...)" markers fall
 * between the handler's own log lines, so the expected logs show when each delivery began relative
 * to the others.
 */
#include "routes/notify_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "codec/json.hpp"
#include "core/log.hpp"
#include "fanout/outcome_record.hpp"
#include "fanout/receiver_pauses.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;

// The record of `outcome` read back as a JSON object.
boost::json::object recordObject(const std::string& url, const DeliveryOutcome& outcome) {
  // Writes the record into an empty string and parses it back. The table can then check that the
  // record is JSON whose rewritten form matches it exactly.
  std::string text;
  appendOutcomeRecord(text, url, outcome);
  return parseJson(text).as_object();
}

// The content-type header is set only when one is given, so some cases cover answers without it.
DeliveryAnswer answer(int status, std::string body, const char* contentType = nullptr) {
  DeliveryAnswer a;
  a.status = status;
  a.body = std::move(body);
  if (contentType) a.headers["content-type"] = contentType;
  return a;
}

// A 2xx answer is ok. Its body appears under forwarded_to_returned only when the content type is
// JSON (a charset parameter is allowed) and the body parses to an object. An array, broken JSON
// and bad bytes are left out, and key order and number text follow the writer ("2.50" becomes
// 2.5). Any other status, 307 included, fails with receiver_http and the raw body as detail. A
// DeliveryFailure gets the "Forward failed: " prefix and no receiver_http.
TEST(ResultRecord, ShapesTable) {
  const std::string url = "http://r:1/n";
  const struct {
    DeliveryOutcome outcome;
    std::string record;
  } cases[] = {
      {answer(200, R"({"b":1,"a":[2.50,"x"]})", "application/json"),
       R"({"forwarded_to":"http://r:1/n","ok":true,"forwarded_to_returned":{"b":1,"a":[2.5,"x"]}})"},
      {answer(201, "[1]", "application/json"), R"({"forwarded_to":"http://r:1/n","ok":true})"},
      {answer(200, ""), R"({"forwarded_to":"http://r:1/n","ok":true})"},
      {answer(204, ""), R"({"forwarded_to":"http://r:1/n","ok":true})"},
      {answer(200, "{oops", "application/json"), R"({"forwarded_to":"http://r:1/n","ok":true})"},
      {answer(200, "{}", "application/json; charset=utf-8"),
       R"({"forwarded_to":"http://r:1/n","ok":true,"forwarded_to_returned":{}})"},
      {answer(200, "\xFF", "application/json"), R"({"forwarded_to":"http://r:1/n","ok":true})"},
      {answer(500, "boom", "text/plain"),
       R"({"forwarded_to":"http://r:1/n","ok":false,"receiver_http":500,"detail":"boom"})"},
      {answer(404, ""),
       R"({"forwarded_to":"http://r:1/n","ok":false,"receiver_http":404,"detail":""})"},
      {answer(307, "moved"),
       R"({"forwarded_to":"http://r:1/n","ok":false,"receiver_http":307,"detail":"moved"})"},
      {DeliveryFailure{"DeliveryError with Connection refused, uri=http://r:1/n"},
       R"({"forwarded_to":"http://r:1/n","ok":false,"detail":"Forward failed: DeliveryError with Connection refused, uri=http://r:1/n"})"},
  };
  // Starting from "[" shows that appendOutcomeRecord adds to the end of existing text and leaves
  // what was there.
  for (const auto& c : cases) {
    std::string appended = "[";
    appendOutcomeRecord(appended, url, c.outcome);
    EXPECT_EQ(appended, "[" + c.record);
    EXPECT_EQ(writeJson(recordObject(url, c.outcome)), c.record);
  }
  // A refused answer whose text cannot be decoded is a failed record with the decoder's text.
  const std::string undecodable =
      writeJson(recordObject(url, answer(500, "\xFF", "text/plain; charset=utf-8")));
  // Only the prefix is checked, since the decoder's own wording after "Invalid UTF-8" is not
  // pinned here.
  EXPECT_TRUE(undecodable.starts_with(
      R"({"forwarded_to":"http://r:1/n","ok":false,"detail":"Forward failed: Invalid UTF-8)"))
      << undecodable;
  EXPECT_EQ(undecodable.find("receiver_http"), std::string::npos);
}

// Runs the /notify handler against a store whose clock the test sets and a scripted sender.
class NotifyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener captures this, so TearDown removes it before the fixture is destroyed.
    setRootListener([this](const LogRecord& r) { logged.emplace_back(r.message); });
  }
  void TearDown() override { setRootListener(nullptr); }

  // Each call builds a fresh handler over the fixture's current store, shared state and metrics.
  // It runs the handler on its own io_context until no work is left. An exception from the handler
  // is rethrown in the completion handler and escapes io.run, failing the test.
  Answer post(std::string body) {
    HandlerRequest request;
    request.method = "POST";
    request.path = "/notify";
    request.connection = ConnectionInfo{"127.0.0.1", 40000, 9990};
    request.readBody = [body]() -> asio::awaitable<std::string> { co_return body; };
    const Handler handler = notifyHandler(
        store,
        [this](std::string url, std::string payload) {
          return send(std::move(url), std::move(payload));
        },
        shared, metrics);
    asio::io_context io;
    Answer result;
    asio::co_spawn(io, handler(request), [&](std::exception_ptr e, Answer a) {
      if (e) std::rethrow_exception(e);
      result = std::move(a);
    });
    // This is called after co_spawn, so anything it posts is queued behind the handler's first
    // step.
    if (beside) beside(io);
    io.run();
    return result;
  }

  // Logs the marker before the duringDelivery hook and the optional wait, so the marker marks the
  // start of a delivery. With no script entry it throws. The handler turns that throw into a
  // record reading "std::runtime_error: no script for ...".
  asio::awaitable<DeliveryOutcome> send(std::string url, std::string payload) {
    sent.emplace_back(url, payload);
    logged.push_back("(delivery to " + url + ")");
    if (duringDelivery) duringDelivery();
    if (const auto delay = delays.find(url); delay != delays.end()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay->second);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto it = script.find(url);
    if (it == script.end()) throw std::runtime_error("no script for " + url);
    co_return it->second;
  }

  // The store reads this member on every call, so tests move time by changing now.
  WallTime now{std::chrono::microseconds{1'700'000'000'000'000}};
  ReceiverStore store{10, [this] { return now; }};
  FanoutShared shared;
  RelayMetrics metrics;
  std::map<std::string, DeliveryOutcome> script;
  std::function<void()> duringDelivery;
  std::map<std::string, std::chrono::milliseconds> delays;  // before a delivery ends
  std::function<void(asio::io_context&)> beside;  // work queued on the loop behind the fan-out
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> logged;
};

// Even with no receivers, the stale-entry pass is logged and the answer is an empty array.
TEST_F(NotifyFixture, EmptyRegistryAnswersEmptyArray) {
  const Answer a = post(R"({"title":"t","body":"b"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(logged, std::vector<std::string>{"Removing stale items, if any..."});
}

// The receiver added during a delivery is missing from the answer, which shows the snapshot was
// taken before delivering. Every receiver gets the same payload, with client_ip added and unknown
// fields like "extra" dropped. A thrown delivery logs no "Sent returned" line.
TEST_F(NotifyFixture, DeliversInSnapshotOrderOneRecordEach) {
  store.addOrRefresh("http://a/");
  store.addOrRefresh("http://b/");
  store.addOrRefresh("http://c/");
  script["http://a/"] = answer(200, R"({"x":1})", "application/json");
  script["http://b/"] = answer(500, "boom", "text/plain");
  // No script for c: the sender fails, which becomes c's record.
  duringDelivery = [this] { store.addOrRefresh("http://late/"); };

  const Answer a = post(R"({"title":"t","body":"b","extra":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"([{"forwarded_to":"http://a/","ok":true,"forwarded_to_returned":{"x":1}},)"
      R"({"forwarded_to":"http://b/","ok":false,"receiver_http":500,"detail":"boom"},)"
      R"({"forwarded_to":"http://c/","ok":false,"detail":"Forward failed: std::runtime_error: no script for http://c/"}])");
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Removing stale items, if any...",
                                      "Sending note to http://a/ ...", "(delivery to http://a/)",
                                      "Sent returned 200", "Sending note to http://b/ ...",
                                      "(delivery to http://b/)", "Sent returned 500",
                                      "Sending note to http://c/ ...", "(delivery to http://c/)"}));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].second, sent[1].second);
  EXPECT_EQ(sent[1].second, sent[2].second);
  EXPECT_NE(sent[0].second.find(R"("client_ip":"127.0.0.1")"), std::string::npos);
  EXPECT_EQ(sent[0].second.find("extra"), std::string::npos);
}

// Several deliveries at once, the later receivers answering sooner: the records keep the
// snapshot's order, each "Sending note to" comes before its receiver's "Sent returned", and a
// receiver starts when the one before it in the window has ended.
TEST_F(NotifyFixture, DeliveriesAtOnceKeepTheSnapshotsOrder) {
  using std::chrono::milliseconds;
  // a has no script, so its delivery fails and logs no "Sent returned" line. With a at 60 ms, a
  // ends last in the delayed cases.
  const struct {
    std::size_t concurrency;
    bool delayed;  // a, b, c end after 60, 20 and 1 ms; else each at once, without waiting
    std::vector<std::string> log;
  } cases[] = {
      // Each delivery starts at once, before the next receiver's "Sending note to".
      {3,
       true,
       {"Removing stale items, if any...", "Sending note to http://a/ ...",
        "(delivery to http://a/)", "Sending note to http://b/ ...", "(delivery to http://b/)",
        "Sending note to http://c/ ...", "(delivery to http://c/)",
        "Sent returned 200 from http://c/", "Sent returned 500 from http://b/"}},
      // Two at once: c starts when b, the sooner of a and b, has ended.
      {2,
       true,
       {"Removing stale items, if any...", "Sending note to http://a/ ...",
        "(delivery to http://a/)", "Sending note to http://b/ ...", "(delivery to http://b/)",
        "Sent returned 500 from http://b/", "Sending note to http://c/ ...",
        "(delivery to http://c/)", "Sent returned 200 from http://c/"}},
      // Deliveries that end at once: each record is taken before the next receiver starts.
      {3,
       false,
       {"Removing stale items, if any...", "Sending note to http://a/ ...",
        "(delivery to http://a/)", "Sending note to http://b/ ...", "(delivery to http://b/)",
        "Sent returned 500 from http://b/", "Sending note to http://c/ ...",
        "(delivery to http://c/)", "Sent returned 200 from http://c/"}},
  };
  // The receivers are added once. The cases reuse the store and clear only the log, script and
  // delays.
  for (const char* url : {"http://a/", "http://b/", "http://c/"}) store.addOrRefresh(url);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    shared.concurrency = c.concurrency;
    logged.clear();
    script = {{"http://b/", answer(500, "boom", "text/plain")},
              {"http://c/", answer(200, R"({"c":1})", "application/json")}};
    // No script for a: its delivery fails, the last to end.
    delays.clear();
    // Without delays every delivery ends at its first resumption. The records must still come in
    // a, b, c order.
    if (c.delayed) {
      delays = {{"http://a/", milliseconds(60)},
                {"http://b/", milliseconds(20)},
                {"http://c/", milliseconds(1)}};
    }
    const Answer a = post(R"({"title":"t","body":"b"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(
        a.body,
        R"([{"forwarded_to":"http://a/","ok":false,"detail":"Forward failed: std::runtime_error: no script for http://a/"},)"
        R"({"forwarded_to":"http://b/","ok":false,"receiver_http":500,"detail":"boom"},)"
        R"({"forwarded_to":"http://c/","ok":true,"forwarded_to_returned":{"c":1}}])");
    EXPECT_EQ(logged, c.log);
    // After each run nothing is counted as running or under way, so the next case starts from
    // clean shared state.
    EXPECT_EQ(shared.running.total(), 0u);
    EXPECT_EQ(shared.underWay.size(), 0u);
  }
}

// old is stamped at 0 and fresh at 6 minutes, and the post comes at 11 minutes. Only old is
// removed, and its removal is logged before the first delivery.
TEST_F(NotifyFixture, RemovalPassRunsBeforeSnapshot) {
  store.addOrRefresh("http://old/");
  now += std::chrono::minutes{6};
  store.addOrRefresh("http://fresh/");
  now += std::chrono::minutes{5};  // old is 11 minutes old, fresh 5
  script["http://fresh/"] = answer(200, "");
  const Answer a = post(R"({"title":"t","body":"b"})");
  EXPECT_EQ(a.body, R"([{"forwarded_to":"http://fresh/","ok":true}])");
  EXPECT_EQ(logged[0], "Removing stale items, if any...");
  EXPECT_EQ(logged[1], "Removing stale client http://old/");
  EXPECT_EQ(logged[2], "Sending note to http://fresh/ ...");
}

// The clock is 30 minutes on, so a removal pass would have dropped old. The store still holds it
// and nothing was logged, which shows a bad body is rejected with 422 before that pass.
TEST_F(NotifyFixture, BadBodyTouchesNothing) {
  store.addOrRefresh("http://old/");
  now += std::chrono::minutes{30};
  const struct {
    const char* body;
    const char* answer;
  } cases[] = {
      {"[1,2]", R"({"detail":"Body must be a JSON object"})"},
      {R"({"body":"b"})", R"({"detail":"Missing/invalid field \"title\""})"},
      {R"({"title":"t","body":"b","app":7})", R"({"detail":"Missing/invalid field \"app\""})"},
  };
  for (const auto& c : cases) {
    const Answer a = post(c.body);
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(NotifyFixture, SendingRecordEscapesControlCharacters) {
  // The CR and LF in the URL reach the log as the escaped text \r\n, so the log line stays single.
  store.addOrRefresh("http://a/\r\nforged");
  script["http://a/\r\nforged"] = DeliveryFailure{"x"};
  post(R"({"title":"t","body":"b"})");
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[1], "Sending note to http://a/\\r\\nforged ...");
}

// One unreachable failure per receiver is recorded before the post, and the test expects that none
// is sent to.
TEST_F(NotifyFixture, SkippedReceiversLetTheLoopRunBetweenThem) {
  // Paused receivers are skipped without a wait; thousands in a row must still leave room for the
  // loop's other work, or a large registry of paused receivers holds it for the whole fan-out.
  ReceiverPauses pauses(PauseSettings{1, std::chrono::seconds{60}});
  shared.pauses = &pauses;
  constexpr int kReceivers = 3000;
  for (int i = 0; i < kReceivers; ++i) {
    const std::string url = "http://r" + std::to_string(i) + "/";
    store.addOrRefresh(url);
    pauses.ended(url, DeliveryFailure{"refused", NoAnswer::unreachable}, PauseClock::now());
  }
  // A single posted task sits behind the handler. Where "(other work)" lands among the "Skipping"
  // lines shows whether the handler gave the loop a turn.
  beside = [this](asio::io_context& io) {
    asio::post(io, [this] { logged.push_back("(other work)"); });
  };
  const Answer a = post(R"({"title":"t","body":"b"})");
  EXPECT_EQ(a.status, 200);
  // Counts the records by counting "forwarded_to" in the body. Skipped receivers must still each
  // get one.
  std::size_t records = 0;
  for (auto at = a.body.find("forwarded_to"); at != std::string::npos;
       at = a.body.find("forwarded_to", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, static_cast<std::size_t>(kReceivers));
  EXPECT_TRUE(sent.empty());
  const auto other = std::find(logged.begin(), logged.end(), "(other work)");
  ASSERT_NE(other, logged.end());
  // Some, but not all, skips come before the other work. So the handler yielded partway through
  // the run of skips, not only at its end.
  const auto skippedBefore = std::count_if(
      logged.begin(), other, [](const std::string& m) { return m.starts_with("Skipping "); });
  EXPECT_GT(skippedBefore, 0);
  EXPECT_LT(skippedBefore, kReceivers);
}

}  // namespace
}  // namespace relay
