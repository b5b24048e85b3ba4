// Deliveries of one notification at once (VRX_DELIVERY_CONCURRENCY) against the real binary:
// receivers that answer the later the earlier they are registered, so deliveries end in reverse
// order; a relay registered at itself; the deadline and the pause per receiver.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.hpp"
#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using test::answerBytes;
using test::ReceiverConnection;
using test::ScriptedReceiver;

std::size_t timesIn(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Receivers that hold each request for their delay before answering 200 {"n":<their number>},
// counting how many of them hold one at the same moment.
struct SlowReceivers {
  explicit SlowReceivers(const std::vector<std::chrono::milliseconds>& delays) {
    for (std::size_t n = 0; n < delays.size(); ++n) {
      receivers.push_back(
          std::make_unique<ScriptedReceiver>([this, n, delay = delays[n]](ReceiverConnection& c) {
            if (!c.readRequest()) return;
            const int now = ++holding;
            for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(delay);
            --holding;
            c.send(answerBytes(200, {"content-type: application/json"},
                               R"({"n":)" + std::to_string(n) + "}"));
          }));
    }
  }
  std::string url(std::size_t n) const { return receivers[n]->url("/r"); }

  std::vector<std::unique_ptr<ScriptedReceiver>> receivers;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
};

TEST(Concurrency, RecordsComeInTheSnapshotsOrderWhateverOrderDeliveriesEnd) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> delays = {milliseconds(800), milliseconds(600), milliseconds(400),
                                            milliseconds(200)};
  const struct {
    const char* concurrency;
    int overlap;  // receivers that must have held a request at the same moment, at least
  } cases[] = {{"4", 3}, {"2", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VRX_DELIVERY_CONCURRENCY=") + c.concurrency);
    SlowReceivers slow(delays);
    auto relay = RelayProcess::listening(
        {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_DELIVERY_CONCURRENCY", c.concurrency}});
    for (const auto& r : slow.receivers) {
      ASSERT_EQ(postJson(relay->port(), "/addClient", registrationBody(r->port(), "/r")).status,
                200);
    }
    const auto start = Clock::now();
    const HttpAnswer a = postJson(relay->port(), "/notify", R"({"title":"t","body":"b"})");
    const auto took = Clock::now() - start;
    ASSERT_EQ(a.status, 200) << a.raw;
    std::string expected = "[";
    for (std::size_t n = 0; n < delays.size(); ++n) {
      expected += (n ? "," : "") + std::string(R"({"forwarded_to":")") + slow.url(n) +
                  R"(","ok":true,"forwarded_to_returned":{"n":)" + std::to_string(n) + "}}";
    }
    EXPECT_EQ(a.body, expected + "]");
    EXPECT_GE(slow.most, c.overlap);
    // Loosely: one after another would take the sum, 2 s.
    EXPECT_LT(took, milliseconds(1900));
    // The records are written before the answer; the test reads the relay's output on a thread.
    for (std::size_t n = 0; n < delays.size(); ++n) {
      EXPECT_TRUE(relay->waitForStdout("Sent returned 200 from " + slow.url(n) + "\n"));
    }
    const std::string out = relay->stdoutText();
    for (std::size_t n = 0; n < delays.size(); ++n) {
      const auto sending = out.find("Sending note to " + slow.url(n) + " ...\n");
      const auto sent = out.find("Sent returned 200 from " + slow.url(n) + "\n");
      ASSERT_NE(sending, std::string::npos) << out;
      ASSERT_NE(sent, std::string::npos) << out;
      EXPECT_LT(sending, sent);
    }
    // The sooner answers are logged first.
    EXPECT_LT(out.find("Sent returned 200 from " + slow.url(1)),
              out.find("Sent returned 200 from " + slow.url(0)));
  }
}

// The relay registered at itself beside slow receivers: its own delivery is refused with 508 at
// once, while the others are still under way, and the notification is not sent again.
TEST(Concurrency, ALoopIsRefusedAtOnce) {
  using std::chrono::milliseconds;
  SlowReceivers slow({milliseconds(1500), milliseconds(1500)});
  auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_DELIVERY_CONCURRENCY", "8"}});
  const std::uint16_t port = relay->port();
  ASSERT_EQ(postJson(port, "/addClient", registrationBody(slow.receivers[0]->port(), "/r")).status,
            200);
  ASSERT_EQ(postJson(port, "/addClient", registrationBody(port, "/notify")).status, 200);
  ASSERT_EQ(postJson(port, "/addClient", registrationBody(slow.receivers[1]->port(), "/r")).status,
            200);
  const auto start = Clock::now();
  const HttpAnswer a = sendAndRead(port, notifyRequest());
  const auto took = Clock::now() - start;
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto records = parseJson(a.body).as_array();
  ASSERT_EQ(records.size(), 3u) << a.body;
  EXPECT_TRUE(records[0].at("ok").as_bool()) << a.body;
  EXPECT_EQ(records[1].at("forwarded_to").as_string(),
            "http://127.0.0.1:" + std::to_string(port) + "/notify");
  EXPECT_EQ(records[1].at("receiver_http").as_int64(), 508) << a.body;
  EXPECT_TRUE(records[2].at("ok").as_bool()) << a.body;
  EXPECT_TRUE(relay->waitForStdout("Loop detected"));
  for (std::size_t n = 0; n < 2; ++n) {
    EXPECT_TRUE(relay->waitForStdout("Sent returned 200 from " + slow.url(n) + "\n"));
  }
  const std::string out = relay->stdoutText();
  EXPECT_EQ(timesIn(out, "Loop detected"), 1u) << out;
  // The 508 came while both slow receivers still held their requests.
  EXPECT_LT(out.find("Sent returned 508 from"), out.find("Sent returned 200 from")) << out;
  EXPECT_EQ(timesIn(out, "Sending note to"), 3u) << out;
  EXPECT_LT(took, std::chrono::seconds(10)) << "the loop must not cost a delivery wait";
}

// Two receivers that never answer and a healthy one, two at once, and a deadline of 1 s: both
// silent ones are given up at the deadline, and the healthy one, not started by then, is
// skipped.
TEST(Concurrency, AReceiverNotStartedByTheDeadlineIsSkipped) {
  ScriptedReceiver silent([](ReceiverConnection& c) {
    c.readRequest();
    c.waitForPeerClose(60s);
  });
  test::CountingReceiver healthy;
  auto relay = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                        {"VRX_DELIVERY_CONCURRENCY", "2"},
                                        {"VRX_NOTIFY_DEADLINE_SECONDS", "1"}});
  for (const char* path : {"/s1", "/s2"}) {
    ASSERT_EQ(postJson(relay->port(), "/addClient", registrationBody(silent.port(), path)).status,
              200);
  }
  ASSERT_EQ(
      postJson(relay->port(), "/addClient", registrationBody(healthy.server.port(), "/h")).status,
      200);
  const auto start = Clock::now();
  const HttpAnswer a = postJson(relay->port(), "/notify", R"({"title":"t","body":"b"})");
  const auto took = Clock::now() - start;
  const std::string given =
      R"(","ok":false,"detail":"Forward failed: DeliveryTimeout: the notification's deadline of 1 s passed during the delivery"},)";
  EXPECT_EQ(
      a.body,
      R"([{"forwarded_to":")" + silent.url("/s1") + given + R"({"forwarded_to":")" +
          silent.url("/s2") + given + R"({"forwarded_to":")" + healthy.server.url("/h") +
          R"(","ok":false,"detail":"Forward skipped: the notification's deadline of 1 s passed before this receiver was tried"}])");
  EXPECT_EQ(healthy.count(), 0);
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A receiver that closes every connection, between two healthy ones, four at once, paused after
// one failure: the next notification skips it at once and still delivers to the others.
TEST(Concurrency, APausedReceiverIsSkippedAtOnce) {
  std::atomic<int> tried{0};
  ScriptedReceiver closing([&](ReceiverConnection& c) {
    if (c.readRequest()) ++tried;
    c.close();
  });
  test::CountingReceiver healthy;
  auto relay = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                        {"VRX_DELIVERY_CONCURRENCY", "4"},
                                        {"VRX_PAUSE_AFTER_FAILURES", "1"}});
  ASSERT_EQ(
      postJson(relay->port(), "/addClient", registrationBody(healthy.server.port(), "/a")).status,
      200);
  ASSERT_EQ(postJson(relay->port(), "/addClient", registrationBody(closing.port(), "/c")).status,
            200);
  ASSERT_EQ(
      postJson(relay->port(), "/addClient", registrationBody(healthy.server.port(), "/b")).status,
      200);
  const struct {
    const char* what;
    const char* detailStart;
  } cases[] = {{"the failure that pauses it", "Forward failed: "},
               {"skipped while paused", "Forward skipped: paused after 1 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer a = postJson(relay->port(), "/notify", R"({"title":"t","body":"b"})");
    const auto records = parseJson(a.body).as_array();
    ASSERT_EQ(records.size(), 3u) << a.body;
    EXPECT_TRUE(records[0].at("ok").as_bool()) << a.body;
    EXPECT_TRUE(records[2].at("ok").as_bool()) << a.body;
    EXPECT_EQ(records[1].at("forwarded_to").as_string(), closing.url("/c"));
    EXPECT_TRUE(std::string(records[1].at("detail").as_string()).starts_with(c.detailStart))
        << a.body;
  }
  EXPECT_EQ(tried, 1);
  EXPECT_EQ(healthy.count(), 4);
}

// Receivers answering 1 MiB each, four at once, and an answer budget of 3 MiB per notification:
// the reply keeps three answers, whichever came first, and every other record keeps its outcome
// and says why its answer was left out.
TEST(Concurrency, TheAnswerBudgetHoldsForDeliveriesAtOnce) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string object = R"({"blob":")" + std::string(kMiB, 'x') + R"("})";
  ScriptedReceiver large([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    c.send(answerBytes(200, {"content-type: application/json"}, object));
  });
  auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
       {"VRX_DELIVERY_CONCURRENCY", "4"},
       {"VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION", std::to_string(3 * kMiB + 4096)}});
  constexpr int kLarge = 12;
  for (int i = 0; i < kLarge; ++i) {
    ASSERT_EQ(postJson(relay->port(), "/addClient",
                       registrationBody(large.port(), "/l" + std::to_string(i)))
                  .status,
              200);
  }
  RawConnection sender(relay->port(), 120s);
  sender.send(notifyRequest());
  const HttpAnswer a = sender.readAnswer();
  ASSERT_EQ(a.status, 200);
  const auto records = parseJson(a.body).as_array();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kLarge));
  int kept = 0;
  for (int i = 0; i < kLarge; ++i) {
    const auto& r = records[i].as_object();
    EXPECT_EQ(r.at("forwarded_to").as_string(), large.url("/l" + std::to_string(i)));
    EXPECT_TRUE(r.at("ok").as_bool());
    if (r.contains("forwarded_to_returned")) {
      ++kept;
    } else {
      EXPECT_NE(std::string(r.at("answer_left_out").as_string())
                    .find("this notification's answer budget"),
                std::string::npos)
          << r;
    }
  }
  EXPECT_EQ(kept, 3);
}

// A small bound of deliveries in flight (8, so one sender's share is 6) and receivers that hold
// every request: one notification runs at most its sender's share at once, a second one of the
// same sender still gets its one delivery, and a /notify past the bound is refused as before.
TEST(Concurrency, ANotificationTakesNoMoreThanItsShareOfTheDeliveryBound) {
  test::Gate release;
  ScriptedReceiver holding([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    release.wait(30s);
    c.send(answerBytes(200, {}, ""));
  });
  auto relay = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                        {"VRX_DELIVERY_CONCURRENCY", "64"},
                                        {"VRX_MAX_DELIVERIES_IN_FLIGHT", "8"}});
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(postJson(relay->port(), "/addClient",
                       registrationBody(holding.port(), "/h" + std::to_string(i)))
                  .status,
              200);
  }
  const auto started = [&](std::size_t count) {
    for (int i = 0; i < 250 && timesIn(relay->stdoutText(), "Sending note to") < count; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);  // and no more after it
    return timesIn(relay->stdoutText(), "Sending note to");
  };
  RawConnection first(relay->port(), 60s);
  first.send(notifyRequest("first"));
  EXPECT_EQ(started(6), 6u) << relay->stdoutText();
  RawConnection second(relay->port(), 60s);
  second.send(notifyRequest("second"));
  EXPECT_EQ(started(7), 7u) << relay->stdoutText();
  RawConnection third(relay->port(), 60s);
  third.send(notifyRequest("third"));
  EXPECT_EQ(started(8), 8u) << relay->stdoutText();
  const HttpAnswer refused = sendAndRead(relay->port(), notifyRequest("fourth"));
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_NE(refused.body.find("this relay runs at most 8 deliveries at once"), std::string::npos)
      << refused.body;
  release.open();
  for (RawConnection* c : {&first, &second, &third}) {
    const HttpAnswer a = c->readAnswer();
    ASSERT_EQ(a.status, 200) << a.raw;
    const boost::json::value records = parseJson(a.body);
    for (const auto& r : records.as_array()) {
      EXPECT_TRUE(r.at("ok").as_bool()) << a.body;
    }
  }
}

// A clean stop whose grace period cuts a fan-out with several deliveries under way: the relay
// ends with status 1 and the record of the cut, and tearing down the deliveries under way leaves
// no fault behind (the sanitizer build reports one on standard error and fails the exit).
TEST(Concurrency, AStopThatCutsDeliveriesUnderWayEndsCleanly) {
  ScriptedReceiver silent([](ReceiverConnection& c) {
    c.readRequest();
    c.waitForPeerClose(30s);
  });
  auto relay = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                        {"VRX_DELIVERY_CONCURRENCY", "4"},
                                        {"VRX_SHUTDOWN_GRACE_SECONDS", "1"},
                                        {"VRX_PAUSE_AFTER_FAILURES", "1"}});
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(postJson(relay->port(), "/addClient",
                       registrationBody(silent.port(), "/s" + std::to_string(i)))
                  .status,
              200);
  }
  RawConnection sender(relay->port(), 30s);
  sender.send(notifyRequest());
  for (int i = 0; i < 200 && timesIn(relay->stdoutText(), "Sending note to") < 4; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(timesIn(relay->stdoutText(), "Sending note to"), 4u) << relay->stdoutText();
  ASSERT_EQ(kill(relay->pid(), SIGTERM), 0);
  EXPECT_EQ(relay->waitForExit(20s), 1);
  EXPECT_NE(relay->stdoutText().find("Stopped at the end of the 1 s grace period: 1 request under "
                                     "way was cut"),
            std::string::npos)
      << relay->stdoutText();
  EXPECT_EQ(relay->stderrText().find("Sanitizer"), std::string::npos) << relay->stderrText();
}

}  // namespace
}  // namespace relay::e2e
