// What requests cost, against the real binary, as one table of scenarios: the memory budget
// refuses new work with 503 and Retry-After before reading its body, and work comes back when the
// memory is given back; one sender's flood at a hanging receiver leaves room for other senders;
// abandoned deliveries give way to other notifications' deliveries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using test::answerBytes;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;

constexpr std::size_t kMiB = 1024 * 1024;

void add(std::uint16_t relayPort, int port, std::string_view endpoint) {
  const HttpAnswer a = postJson(relayPort, "/addClient", registrationBody(port, endpoint));
  ASSERT_EQ(a.status, 200) << a.raw;
}

std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until the relay has logged `what` `count` times.
bool waitForCount(const RelayProcess& relay, std::string_view what, std::size_t count) {
  for (int i = 0; i < 1500; ++i) {
    if (countOf(relay.stdoutText(), what) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string notifyWithBody(std::string_view title, std::size_t bodyBytes) {
  const std::string body =
      R"({"title":")" + std::string(title) + R"(","body":")" + std::string(bodyBytes, 'x') + "\"}";
  return requestText("POST", "/notify", body, {{"Content-Type", "application/json"}});
}

// One request sent from another loopback address (another sender), its answer read whole.
HttpAnswer sendFrom(const char* source, std::uint16_t port, std::string_view request,
                    std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    throw std::runtime_error("cannot send from " + std::string(source));
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    try {
      HttpAnswer answer = parseAnswer(raw);
      close(fd);
      return answer;
    } catch (const std::runtime_error&) {
      // not whole yet
    }
  }
  close(fd);
  throw std::runtime_error("no whole answer from " + std::string(source) + ": " + raw);
}

// A receiver that holds every request until the gate opens, one connection after another.
std::unique_ptr<ScriptedReceiver> heldUntil(Gate& gate) {
  return std::make_unique<ScriptedReceiver>([&gate](ReceiverConnection& c) {
    while (c.readRequest()) {
      gate.wait(120s);
      c.send(answerBytes(200, {}, ""));
    }
  });
}

void expectBusy(const HttpAnswer& a, std::string_view reason) {
  EXPECT_EQ(a.status, 503) << a.raw.substr(0, 500);
  EXPECT_EQ(a.header("retry-after"), "5");
  EXPECT_EQ(a.body, R"({"detail":"Too busy: )" + std::string(reason) + R"(; try again later"})");
}

// Four notifications of 8 MiB held take 32 MiB of a 40 MiB budget: a fifth (whose content-length
// does not fit in what is left) and a registration announcing 9 MiB are refused before their
// bodies are read; /health and a small registration still answer; once the held ones ended, a
// large notification goes through again.
void heldLargeNotifications(Environment env) {
  Gate gate;
  auto receiver = heldUntil(gate);
  env.emplace_back("VRX_MAX_MEMORY_BYTES", std::to_string(40 * kMiB));
  auto relay = RelayProcess::listening(env);
  const std::uint16_t port = relay->port();
  add(port, receiver->port(), "/held");
  const std::string reason =
      "this relay holds at most 41943040 bytes of requests, notifications and answers at once";

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, 60s));
    held.back()->send(notifyWithBody("held " + std::to_string(i), 8 * kMiB));
    ASSERT_TRUE(waitForCount(*relay, "Sending note to", i + 1u)) << i;
  }
  RawConnection refused(port, 60s);
  refused.send(notifyWithBody("one more", 8 * kMiB));
  expectBusy(refused.readAnswer(), reason);
  EXPECT_TRUE(relay->waitForStdout("Notification refused: " + reason));

  // The head alone, asking to go on: the refused body is never sent.
  RawConnection announced(port, 10s);
  announced.send(
      "POST /addClient HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 9437184\r\n\r\n");
  expectBusy(announced.readAnswer(), reason);
  EXPECT_TRUE(relay->waitForStdout("addClient refused: " + reason));
  EXPECT_EQ(sendAndRead(port, requestText("GET", "/health")).status, 200);
  add(port, receiver->port(), "/small");

  gate.open();
  for (auto& h : held) EXPECT_EQ(h->readAnswer().status, 200);
  RawConnection again(port, 60s);
  again.send(notifyWithBody("after", 8 * kMiB));
  EXPECT_EQ(again.readAnswer().status, 200);
}

// A chunked body is read while it fits: one that outgrows a 1 MiB budget is refused, a small one
// in chunks goes through.
void chunkedBodyAtTheBudget(Environment env) {
  env.emplace_back("VRX_MAX_MEMORY_BYTES", std::to_string(kMiB));
  auto relay = RelayProcess::listening(env);
  const std::uint16_t port = relay->port();
  const std::string head =
      "POST /addClient HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";

  RawConnection large(port, 30s);
  large.send(head);
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  for (int i = 0; i < 32 && large.trySend(chunk); ++i) {
  }
  large.trySend("0\r\n\r\n");
  expectBusy(large.readAnswer(),
             "this relay holds at most 1048576 bytes of requests, notifications and answers at "
             "once");

  const std::string body = registrationBody(9, "/chunked");
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  RawConnection small(port, 10s);
  small.send(head + size + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(small.readAnswer().status, 200);
}

// One sender holds three notifications at a receiver that hangs: with a bound of 4 its fourth is
// refused (a quarter of the bound is kept for the others), and another sender's gets through.
void oneSendersFlood(Environment env) {
  Gate gate;
  auto receiver = heldUntil(gate);
  env.emplace_back("VRX_MAX_NOTIFICATIONS_IN_FLIGHT", "4");
  auto relay = RelayProcess::listening(env);
  const std::uint16_t port = relay->port();
  add(port, receiver->port(), "/hang");

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, 60s));
    held.back()->send(notifyRequest("flood " + std::to_string(i)));
  }
  ASSERT_TRUE(waitForCount(*relay, "Sending note to", 3));
  expectBusy(sendAndRead(port, notifyRequest("flood 3")),
             "this relay fans out at most 3 notifications at once for one sender");

  std::thread release([&] {
    waitForCount(*relay, "Sending note to", 4);
    gate.open();
  });
  const HttpAnswer other = sendFrom("127.0.0.2", port, notifyRequest("other sender"), 60s);
  release.join();
  EXPECT_EQ(other.status, 200) << other.raw;
  EXPECT_NE(other.body.find(R"("ok":true)"), std::string::npos) << other.body;
  for (auto& h : held) EXPECT_EQ(h->readAnswer().status, 200);
}

// A notification whose delivery to a receiver that never answers is abandoned after its
// 30-second wait holds the one place of the delivery bound; the next notification's delivery ends
// it (its connection is closed) and starts, instead of a 503.
void abandonedDeliveriesGiveWay(Environment env) {
  ScriptedReceiver silent([](ReceiverConnection& c) {
    if (c.readRequest()) c.waitForPeerClose(120s);
  });
  env.emplace_back("VRX_MAX_DELIVERIES_IN_FLIGHT", "1");
  auto relay = RelayProcess::listening(env);
  const std::uint16_t port = relay->port();
  add(port, silent.port(), "/silent");

  const HttpAnswer first = [&] {
    RawConnection waits(port, 60s);
    waits.send(notifyRequest("waits"));
    return waits.readAnswer();
  }();
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("DeliveryTimeout"), std::string::npos) << first.body;
  EXPECT_EQ(silent.finished(), 0);  // still running, abandoned

  RawConnection next(port, 60s);
  next.send(notifyRequest("after the flood"));
  EXPECT_TRUE(waitForCount(*relay, "Sending note to", 2)) << relay->stdoutText();
  EXPECT_TRUE(silent.waitFinished(1, 10s));
  EXPECT_EQ(silent.closedByClient(), 1);
  EXPECT_EQ(countOf(relay->stdoutText(), "Notification refused"), 0u);
}

TEST(Costs, BoundsInBytesAndSlots) {
  const struct {
    const char* name;
    std::function<void(Environment)> run;
  } scenarios[] = {
      {"held large notifications: 503 past the budget, then recovery", heldLargeNotifications},
      {"a chunked body stops at the budget", chunkedBodyAtTheBudget},
      {"one sender's flood at a hanging receiver leaves room for another sender", oneSendersFlood},
      {"an abandoned delivery gives way to another notification's", abandonedDeliveriesGiveWay},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    s.run(anyPort());
  }
}

}  // namespace
}  // namespace relay::e2e
