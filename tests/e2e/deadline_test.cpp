// The deadline per notification (VRX_NOTIFY_DEADLINE_SECONDS, X-Notify-Deadline) against the real
// binary: a receiver that accepts and never answers, then one that answers, so the deadline
// passes during the first delivery and before the second.
#include <gtest/gtest.h>

#include <atomic>

#include "codec/json.hpp"
#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Deadline, ReceiversNotYetTriedAreSkippedAndTheSenderAnswered) {
  test::ScriptedReceiver silent([](test::ReceiverConnection& c) {
    c.readRequest();
    c.waitForPeerClose(60s);
  });
  test::CountingReceiver healthy;
  const struct {
    std::string setting;
    std::string header;  // empty: none
    int seconds;         // the deadline that holds
  } cases[] = {
      {"2", "", 2},
      {"5", "1", 1},  // the sender's shorter one
      {"1", "5", 1},  // a longer one is ignored
      {"1", "x", 1},  // so is one that does not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("setting " + c.setting + ", header " + c.header);
    auto relay = RelayProcess::listening(
        {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_NOTIFY_DEADLINE_SECONDS", c.setting}});
    ASSERT_EQ(postJson(relay->port(), "/addClient", registrationBody(silent.port(), "/s")).status,
              200);
    ASSERT_EQ(
        postJson(relay->port(), "/addClient", registrationBody(healthy.server.port(), "/h")).status,
        200);
    HeaderList headers;
    if (!c.header.empty()) headers.emplace_back("X-Notify-Deadline", c.header);
    const auto start = Clock::now();
    const HttpAnswer a = postJson(relay->port(), "/notify", R"({"title":"t","body":"b"})", headers);
    const auto took = Clock::now() - start;
    EXPECT_EQ(a.status, 200);
    const std::string n = std::to_string(c.seconds);
    EXPECT_EQ(
        a.body,
        R"([{"forwarded_to":")" + silent.url("/s") +
            R"(","ok":false,"detail":"Forward failed: DeliveryTimeout: the notification's deadline of )" +
            n + R"( s passed during the delivery"},{"forwarded_to":")" + healthy.server.url("/h") +
            R"(","ok":false,"detail":"Forward skipped: the notification's deadline of )" + n +
            R"( s passed before this receiver was tried"}])");
    EXPECT_GE(took, std::chrono::seconds(c.seconds));
    EXPECT_LT(took, std::chrono::seconds(c.seconds) + 10s);
    EXPECT_EQ(healthy.count(), 0);
    EXPECT_TRUE(relay->waitForStdout("Skipping " + healthy.server.url("/h") +
                                     ": the notification's deadline of " + n + " s passed"));
  }
}

}  // namespace
}  // namespace relay::e2e
