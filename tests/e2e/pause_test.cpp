// The pause of receivers that keep failing (VRX_PAUSE_AFTER_FAILURES) against the real binary: a
// receiver that closes every connection without an answer until the test lets it answer, and a
// healthy one registered after it, with short pauses so that each case takes seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "codec/json.hpp"
#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Closes each connection without an answer while `down`, else answers 200 {}.
struct FlakyReceiver {
  std::atomic<bool> down{true};
  std::atomic<int> requests{0};
  test::ScriptedReceiver server{[this](test::ReceiverConnection& c) {
    while (c.readRequest()) {
      ++requests;
      if (down) {
        c.close();
        return;
      }
      c.send(test::answerBytes(200, {"content-type: application/json"}, "{}"));
    }
  }};
};

struct FlakyRecord {
  bool ok = false;
  std::string detail;
};

class Pause : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ports = test::startOnFreePorts(
        1,
        [&](const std::vector<std::uint16_t>& candidates) {
          relay_ = std::make_unique<RelayProcess>(
              Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                          {"VRX_PAUSE_AFTER_FAILURES", "2"},
                          {"VRX_PAUSE_SECONDS", "1"},
                          {"VRX_METRICS_PORT", std::to_string(candidates[0])}});
          return relay_->pid();
        },
        [&] { relay_.reset(); }, 30s);
    metricsPort_ = ports[0];
    ASSERT_TRUE(relay_->waitForListening());
    ASSERT_EQ(
        postJson(relay_->port(), "/addClient", registrationBody(flaky_.server.port(), "/f")).status,
        200);
    ASSERT_EQ(postJson(relay_->port(), "/addClient", registrationBody(healthy_.server.port(), "/h"))
                  .status,
              200);
  }

  // One notification: the flaky receiver's record, and how long the answer took. The healthy
  // receiver's record must be a delivery every time.
  FlakyRecord notify(std::chrono::milliseconds* took = nullptr) {
    const auto start = Clock::now();
    const HttpAnswer a = postJson(relay_->port(), "/notify", R"({"title":"t","body":"b"})");
    if (took != nullptr) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    EXPECT_EQ(a.status, 200);
    const boost::json::value v = parseJson(a.body);
    const auto& records = v.as_array();
    EXPECT_EQ(records.size(), 2u) << a.body;
    EXPECT_EQ(records.at(1).at("forwarded_to").as_string(), healthy_.server.url("/h"));
    EXPECT_TRUE(records.at(1).at("ok").as_bool()) << a.body;
    const auto& flaky = records.at(0).as_object();
    EXPECT_EQ(flaky.at("forwarded_to").as_string(), flaky_.server.url("/f"));
    FlakyRecord r;
    r.ok = flaky.at("ok").as_bool();
    if (flaky.contains("detail")) r.detail = std::string(flaky.at("detail").as_string());
    return r;
  }

  // Fails the flaky receiver twice: it is paused for 1 s.
  void pauseIt() {
    for (int i = 0; i < 2; ++i) {
      const FlakyRecord r = notify();
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.detail.starts_with("Forward failed: ")) << r.detail;
    }
  }

  std::string scrape() { return sendAndRead(metricsPort_, requestText("GET", "/metrics")).body; }

  FlakyReceiver flaky_;
  test::CountingReceiver healthy_;
  std::unique_ptr<RelayProcess> relay_;
  std::uint16_t metricsPort_ = 0;
};

TEST_F(Pause, AfterKFailuresAReceiverIsSkippedAtOnce) {
  pauseIt();
  EXPECT_TRUE(relay_->waitForStdout("Pausing deliveries to " + flaky_.server.url("/f") +
                                    " after 2 deliveries in a row without an answer; trying "
                                    "again in 1 s\n"))
      << relay_->stdoutText();
  const int tried = flaky_.requests;
  std::chrono::milliseconds took{};
  const FlakyRecord skipped = notify(&took);
  EXPECT_FALSE(skipped.ok);
  EXPECT_TRUE(skipped.detail.starts_with(
      "Forward skipped: paused after 2 deliveries in a row without an answer (the latest: "))
      << skipped.detail;
  EXPECT_NE(skipped.detail.find("); tried again after 20"), std::string::npos) << skipped.detail;
  EXPECT_TRUE(skipped.detail.ends_with("Z (in 1 s)")) << skipped.detail;
  EXPECT_EQ(flaky_.requests, tried) << "a paused receiver gets no delivery";
  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(relay_->waitForStdout("Skipping " + flaky_.server.url("/f") + ": paused after 2"));
  const std::string metrics = scrape();
  EXPECT_NE(metrics.find("\nnotification_relay_receivers_paused 1\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("notification_relay_deliveries_skipped_total{reason=\"paused\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("notification_relay_deliveries_skipped_total{reason=\"deadline\"} 0\n"),
            std::string::npos)
      << metrics;
}

TEST_F(Pause, AfterThePauseOneDeliveryTriesAndTheNextPauseDoubles) {
  pauseIt();
  std::this_thread::sleep_for(1100ms);
  // Still failing: tried once, then paused for 2 s.
  int tried = flaky_.requests;
  const FlakyRecord retried = notify();
  EXPECT_TRUE(retried.detail.starts_with("Forward failed: ")) << retried.detail;
  EXPECT_EQ(flaky_.requests, tried + 1);
  EXPECT_TRUE(relay_->waitForStdout("again in 2 s\n"));
  const FlakyRecord skipped = notify();
  EXPECT_TRUE(skipped.detail.starts_with("Forward skipped: paused after 3 ")) << skipped.detail;
  EXPECT_TRUE(skipped.detail.ends_with("(in 2 s)")) << skipped.detail;

  // Back: the try after the pause is delivered, and so is everything after it.
  flaky_.down = false;
  std::this_thread::sleep_for(2100ms);
  EXPECT_TRUE(notify().ok);
  EXPECT_TRUE(notify().ok);
  // The count starts again: two more failures, both tried, pause it again.
  flaky_.down = true;
  tried = flaky_.requests;
  EXPECT_TRUE(notify().detail.starts_with("Forward failed: "));
  EXPECT_TRUE(notify().detail.starts_with("Forward failed: "));
  EXPECT_EQ(flaky_.requests, tried + 2);
  EXPECT_NE(scrape().find("\nnotification_relay_receivers_paused 1\n"), std::string::npos);
}

TEST_F(Pause, ARegistrationEndsThePause) {
  pauseIt();
  ASSERT_TRUE(notify().detail.starts_with("Forward skipped: "));
  ASSERT_EQ(
      postJson(relay_->port(), "/addClient", registrationBody(flaky_.server.port(), "/f")).status,
      200);
  const int tried = flaky_.requests;
  EXPECT_TRUE(notify().detail.starts_with("Forward failed: "));
  EXPECT_EQ(flaky_.requests, tried + 1);
  EXPECT_NE(scrape().find("\nnotification_relay_receivers_paused 0\n"), std::string::npos);
}

}  // namespace
}  // namespace relay::e2e
