// Loops and floods against the real binary: a notification that comes back to the relay still
// fanning it out is answered 508 and not sent again, chains on purpose keep working, work in
// flight is bounded with 503 and Retry-After, and a reply keeps receivers' answers within its
// budgets.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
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

using test::answerBytes;
using test::CountingReceiver;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

void add(std::uint16_t relayPort, std::string_view host, int port, std::string_view endpoint) {
  const std::string body = registrationBody(host, std::to_string(port), endpoint);
  const HttpAnswer a = sendAndRead(relayPort, requestText("POST", "/addClient", body));
  ASSERT_EQ(a.status, 200) << a.raw;
}

// The records of a 200 /notify answer, keyed by "forwarded_to".
std::map<std::string, boost::json::object> recordsByUrl(const HttpAnswer& a) {
  std::map<std::string, boost::json::object> out;
  EXPECT_EQ(a.status, 200) << a.raw.substr(0, 2000);
  if (a.status != 200) return out;
  const boost::json::value all = parseJson(a.body);
  for (const auto& v : all.as_array()) {
    out[std::string(v.at("forwarded_to").as_string())] = v.as_object();
  }
  return out;
}

std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A receiver that counts the notifications it got and answers each 200 {}.
// The relay registered at itself through each form of a loopback host: the delivery to itself
// gets 508 at once, the real receiver beside it exactly one copy, and the descriptors come back.
TEST(Loops, SelfRegistrationThroughEachHostForm) {
  for (const char* host : {"127.0.0.1", "localhost", "127.0.0.2", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    auto relay = RelayProcess::listening();
    const std::uint16_t port = relay->port();
    CountingReceiver receiver;
    add(port, "127.0.0.1", receiver.server.port(), "/r");
    add(port, host, port, "/notify");
    const int before = settledDescriptors(relay->pid());

    const auto start = Clock::now();
    const HttpAnswer a = sendAndRead(port, notifyRequest());
    const auto took = Clock::now() - start;
    auto got = recordsByUrl(a);
    ASSERT_EQ(got.size(), 2u) << a.body;
    EXPECT_TRUE(got[receiver.server.url("/r")].at("ok").as_bool());
    const auto& self = got["http://" + std::string(host) + ":" + std::to_string(port) + "/notify"];
    ASSERT_TRUE(self.contains("receiver_http")) << a.body;
    EXPECT_FALSE(self.at("ok").as_bool());
    EXPECT_EQ(self.at("receiver_http").as_int64(), 508);
    EXPECT_EQ(self.at("detail").as_string(),
              R"({"detail":"Loop detected: this relay is still fanning out this notification"})");
    EXPECT_EQ(receiver.count(), 1);
    // The record is written before the answer; the test reads the relay's output on a thread.
    EXPECT_TRUE(relay->waitForStdout("Loop detected"));
    EXPECT_EQ(countOf(relay->stdoutText(), "Loop detected"), 1u) << relay->stdoutText();
    EXPECT_LT(took, 10s) << "the loop must not cost a delivery wait";
    EXPECT_LE(settledDescriptors(relay->pid()), before);
  }
}

// A and B registered at each other, a real receiver at A: whichever relay the sender posts to,
// the receiver gets exactly one copy and the relay the notification came back to refuses it.
TEST(Loops, TwoRelaysRegisteredAtEachOther) {
  auto a = RelayProcess::listening();
  auto b = RelayProcess::listening();
  CountingReceiver receiver;
  add(a->port(), "127.0.0.1", receiver.server.port(), "/r");
  add(a->port(), "127.0.0.1", b->port(), "/notify");
  add(b->port(), "127.0.0.1", a->port(), "/notify");

  const struct {
    const char* name;
    RelayProcess* entry;
    RelayProcess* refuses;  // the relay the notification comes back to
  } cases[] = {{"sent to A", a.get(), a.get()}, {"sent to B", b.get(), b.get()}};
  int copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = sendAndRead(c.entry->port(), notifyRequest(c.name));
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(receiver.count(), ++copies);
    EXPECT_TRUE(c.refuses->waitForStdout("Loop detected"));
    EXPECT_EQ(countOf(c.refuses->stdoutText(), "Loop detected"), 1u) << c.refuses->stdoutText();
  }
}

// A forwards to B, B to a real receiver: the same text sent twice at once by a sender reaches
// the receiver twice, although both notifications are under way at A and at B together.
TEST(Loops, DeliberateChainKeepsEveryNotification) {
  auto a = RelayProcess::listening();
  auto b = RelayProcess::listening();
  Gate release;
  std::atomic<int> copies{0};
  ScriptedReceiver receiver([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    if (++copies == 1) release.wait(20s);
    c.send(answerBytes(200, {"content-type: application/json"}, R"({"got":true})"));
  });
  add(b->port(), "127.0.0.1", receiver.port(), "/r");
  add(a->port(), "127.0.0.1", b->port(), "/notify");

  std::vector<HttpAnswer> answers(2);
  std::vector<std::thread> senders;
  for (auto& answer : answers) {
    senders.emplace_back(
        [&answer, port = a->port()] { answer = sendAndRead(port, notifyRequest("same text")); });
  }
  // B's second fan-out starts while its first still waits on the receiver.
  const bool overlapped =
      b->waitForStdout("Sending note to " + receiver.url("/r") + " ...", 10s) && [&] {
        for (int i = 0; i < 500 && countOf(b->stdoutText(), "Sending note to") < 2; ++i) {
          std::this_thread::sleep_for(20ms);
        }
        return countOf(b->stdoutText(), "Sending note to") == 2;
      }();
  release.open();
  for (auto& s : senders) s.join();
  EXPECT_TRUE(overlapped) << b->stdoutText();
  EXPECT_EQ(copies, 2);
  for (const auto& answer : answers) {
    auto got = recordsByUrl(answer);
    const auto& viaB = got["http://127.0.0.1:" + std::to_string(b->port()) + "/notify"];
    ASSERT_TRUE(viaB.contains("ok")) << answer.body;
    EXPECT_TRUE(viaB.at("ok").as_bool()) << answer.body;
  }
  EXPECT_EQ(countOf(a->stdoutText() + b->stdoutText(), "Loop detected"), 0u);
}

// Notifications held by a receiver that never answers fill one bound of work in flight; the next
// /notify is refused at once with 503 and Retry-After, while /health and /addClient answer.
TEST(Floods, WorkInFlightIsBounded) {
  const struct {
    const char* setting;
    const char* detail;
  } cases[] = {
      {"VRX_MAX_NOTIFICATIONS_IN_FLIGHT", "this relay fans out at most 3 notifications at once"},
      {"VRX_MAX_DELIVERIES_IN_FLIGHT", "this relay runs at most 3 deliveries at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Environment env = anyPort();
    env.emplace_back(c.setting, "3");
    auto relay = RelayProcess::listening(env);
    const std::uint16_t port = relay->port();
    Gate release;
    ScriptedReceiver silent([&release](ReceiverConnection& connection) {
      if (!connection.readRequest()) return;
      release.wait(60s);
      connection.send(answerBytes(200, {}, ""));
    });
    add(port, "127.0.0.1", silent.port(), "/hang");

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawConnection>(port, 60s));
      held.back()->send(notifyRequest("held " + std::to_string(i)));
    }
    for (int i = 0; i < 300 && countOf(relay->stdoutText(), "Sending note to") < 3; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(countOf(relay->stdoutText(), "Sending note to"), 3u) << relay->stdoutText();

    const HttpAnswer refused = sendAndRead(port, notifyRequest("one more"));
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_NE(refused.body.find(R"({"detail":"Too busy: )" + std::string(c.detail)),
              std::string::npos)
        << refused.body;
    EXPECT_TRUE(relay->waitForStdout("Notification refused: "));
    EXPECT_EQ(countOf(relay->stdoutText(), "Notification refused: "), 1u);
    EXPECT_EQ(sendAndRead(port, requestText("GET", "/health")).status, 200);
    add(port, "127.0.0.1", silent.port(), "/other");

    release.open();
    for (auto& h : held) EXPECT_EQ(h->readAnswer().status, 200);
  }
}

// Receivers answering 1 MiB each: the reply keeps the answers its budgets allow, and every other
// record keeps its outcome, says why its answer was left out, and a refused one keeps the start
// of its text.
TEST(Floods, AnswerBudgetsBoundTheReply) {
  const std::string object = R"({"blob":")" + std::string(kMiB, 'x') + R"("})";
  const std::string text(kMiB, 'y');
  ScriptedReceiver large([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    c.send(answerBytes(200, {"content-type: application/json"}, object));
  });
  ScriptedReceiver refusing([&](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    c.send(answerBytes(500, {"content-type: text/plain"}, text));
  });
  constexpr int kLarge = 12;
  const struct {
    const char* setting;
    const char* why;
  } cases[] = {
      {"VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION", "this notification's answer budget"},
      {"VRX_MAX_ANSWER_BYTES_TOTAL", "the answer budget shared by all notifications"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Environment env = anyPort();
    env.emplace_back(c.setting, std::to_string(3 * kMiB + 4096));
    auto relay = RelayProcess::listening(env);
    for (int i = 0; i < kLarge; ++i) {
      add(relay->port(), "127.0.0.1", large.port(), "/l" + std::to_string(i));
    }
    add(relay->port(), "127.0.0.1", refusing.port(), "/refused");

    RawConnection sender(relay->port(), 120s);
    sender.send(notifyRequest());
    const HttpAnswer a = sender.readAnswer();
    ASSERT_EQ(a.status, 200);
    EXPECT_LE(a.body.size(), 3 * kMiB + 4096 + (kLarge + 1) * 512 + 1024);
    const auto records = parseJson(a.body).as_array();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kLarge + 1));
    int kept = 0;
    for (int i = 0; i < kLarge; ++i) {
      const auto& r = records[i].as_object();
      EXPECT_TRUE(r.at("ok").as_bool());
      if (r.contains("forwarded_to_returned")) {
        ++kept;
        EXPECT_EQ(r.at("forwarded_to_returned").at("blob").as_string().size(), kMiB);
        EXPECT_FALSE(r.contains("answer_left_out"));
      } else {
        EXPECT_NE(std::string(r.at("answer_left_out").as_string()).find(c.why), std::string::npos)
            << r;
      }
    }
    EXPECT_EQ(kept, 3);
    const auto& refused = records[kLarge].as_object();
    EXPECT_EQ(refused.at("receiver_http").as_int64(), 500);
    EXPECT_EQ(refused.at("detail").as_string(), std::string(1024, 'y'));
    EXPECT_TRUE(refused.contains("answer_left_out")) << refused;
  }
}

}  // namespace
}  // namespace relay::e2e
