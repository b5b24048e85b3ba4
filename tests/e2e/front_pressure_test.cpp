// Clients that would hold the relay's connections, against the real binary: request bodies that
// trickle, a wave of idle connections at the descriptor limit, and many connections from one
// address.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"

namespace relay::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the relay has closed `c` (end of stream or reset), without waiting.
bool closedNow(const RawConnection& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

Environment with(Environment extra) {
  Environment env = anyPort();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The head of a POST to `path` whose body of `length` bytes follows.
std::string postHead(const std::string& path, std::size_t length) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A registration of `size` bytes: its endpoint fills it up.
std::string registrationOfSize(std::size_t size) {
  const std::string bare = registrationBody("127.0.0.1", "1", "/");
  return registrationBody("127.0.0.1", "1", "/" + std::string(size - bare.size(), 'p'));
}

// Bodies that keep the pace, and bodies that do not, with a grace of 1 s and 1,000 bytes per
// second: the ones that fall behind are cut long before the 60-second time limit per read could
// cut them, the others are served.
TEST(BodyPace, BodiesThatFallBehindAreCutThoseThatKeepThePaceServed) {
  auto relay = RelayProcess::listening(
      with({{"VRX_BODY_GRACE_SECONDS", "1"}, {"VRX_BODY_MIN_BYTES_PER_SECOND", "1000"}}));
  const std::string body = registrationOfSize(4000);
  const struct {
    const char* name;
    std::string head;
    std::string first;  // sent with the head
    std::string piece;  // then one piece every `every`
    std::chrono::milliseconds every;
    int status;  // the answer once the body is whole; 0: the connection is cut before that
  } cases[] = {
      {"a registration that trickles a byte every 200 ms", postHead("/addClient", body.size()),
       body.substr(0, 10), "p", 200ms, 0},
      {"a chunked registration that trickles a chunk of one byte every 200 ms",
       "POST /addClient HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "a\r\n" + body.substr(0, 10) + "\r\n", "1\r\np\r\n", 200ms, 0},
      // The relay drains a body that nobody reads before the next request: the same pace holds.
      {"3,000 bytes of a body nobody reads, then nothing", postHead("/nowhere", 8000),
       std::string(3000, 'x'), "", 0ms, 0},
      {"a registration at twice the pace, 500 bytes every 250 ms",
       postHead("/addClient", body.size()), "", "", 250ms, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(relay->port(), 10s);
    conn.send(c.head + c.first);
    const auto began = Clock::now();
    if (c.status != 0) {
      for (std::size_t at = 0; at < body.size(); at += 500) {
        std::this_thread::sleep_for(c.every);
        conn.send(body.substr(at, 500));
      }
      EXPECT_EQ(conn.readAnswer().status, c.status);
      continue;
    }
    bool cut = false;
    while (!cut && Clock::now() - began < 20s) {
      if (!c.piece.empty() && !conn.trySend(c.piece)) cut = true;
      cut = cut || conn.closedByPeer(c.piece.empty() ? 1000ms : c.every);
    }
    EXPECT_TRUE(cut) << "still open after 20 s";
    // A body cut by its pace ends as one cut by the time limit per read: no answer, the
    // connection closed.
    EXPECT_EQ(conn.readUntilClose(), "");
  }
  // The registration that the handler was reading fails with the reason.
  EXPECT_TRUE(
      relay->waitForStdout("the body came slower than 1000 bytes per second after the "
                           "first 1 s"))
      << relay->stdoutText();
  EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/health")).status, 200);
}

// The relay at a small descriptor limit: waiting connections are closed to make room, idle
// kept-alive ones first, oldest first, then those that never sent a request; a new client is
// served at once instead of waiting for the 60-second head time-out.
TEST(DescriptorPressure, WaitingConnectionsAreClosedIdleOnesFirstSoANewClientIsServed) {
  auto relay = RelayProcess::listening();
  const pid_t pid = relay->pid();
  const std::uint16_t port = relay->port();
  // Room for about twenty connections besides what the relay holds now.
  const rlim_t cap = static_cast<rlim_t>(openDescriptorsOf(pid) + 20);
  const rlimit limit{cap, cap};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<RawConnection>> waiting;  // never send a request
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<RawConnection>(port, 10s));
  std::vector<std::unique_ptr<RawConnection>> kept;  // served one request, kept alive
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawConnection>(port, 10s));
    kept.back()->send(requestText("GET", "/health"));
    ASSERT_EQ(kept.back()->readAnswer().status, 200);
  }

  // Opens idle connections one at a time until `closes` of the earlier ones were closed.
  std::vector<std::unique_ptr<RawConnection>> wave;
  const auto openUntilClosed = [&](std::size_t closes) {
    const auto closedCount = [&] {
      std::size_t n = 0;
      for (const auto* group : {&waiting, &kept}) {
        n += static_cast<std::size_t>(std::count_if(group->begin(), group->end(),
                                                    [](const auto& c) { return closedNow(*c); }));
      }
      return n;
    };
    while (closedCount() < closes && wave.size() < 200) {
      wave.push_back(std::make_unique<RawConnection>(port, 10s));
      std::this_thread::sleep_for(50ms);
    }
  };

  openUntilClosed(1);
  EXPECT_TRUE(closedNow(*kept[0])) << "the kept-alive connection idle the longest goes first";
  openUntilClosed(3);
  for (const auto& c : kept) EXPECT_TRUE(closedNow(*c));
  for (const auto& c : waiting) EXPECT_FALSE(closedNow(*c)) << "idle ones go before these";
  openUntilClosed(4);
  EXPECT_TRUE(closedNow(*waiting[0])) << "then the one that has waited the longest";
  EXPECT_FALSE(closedNow(*waiting[1]));
  EXPECT_FALSE(closedNow(*waiting[2]));
  ASSERT_LT(wave.size(), 200u) << "no connection was closed";

  // A new client among the wave is served; more of the wave is closed to make room for it.
  RawConnection client(port, 5s);
  client.send(requestText("GET", "/health"));
  EXPECT_EQ(client.readAnswer().status, 200);
  // The first close is logged at once; the ones after it, counted, 10 s after that record.
  EXPECT_TRUE(relay->waitForStdout("closed 1 waiting connection, idle kept-alive ones first"))
      << relay->stdoutText();
  EXPECT_TRUE(relay->waitForStdout("waiting connections, idle kept-alive ones first", 15s))
      << relay->stdoutText();
  EXPECT_TRUE(relay->running());
}

// With a cap of three connections per address, a fourth from the same address is closed before
// anything is read, while other addresses and the three are served; a place that frees up is
// taken again.
TEST(ConnectionsPerSource, ASourceAtItsCapIsRefusedOthersAreServed) {
  auto relay = RelayProcess::listening(with({{"VRX_MAX_CONNECTIONS_PER_SOURCE", "3"}}));
  const std::uint16_t port = relay->port();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(port, 5s));

  const struct {
    const char* source;
    bool served;
  } cases[] = {{"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    RawConnection conn(port, 5s, c.source);
    if (c.served) {
      conn.send(requestText("GET", "/health"));
      EXPECT_EQ(conn.readAnswer().status, 200);
    } else {
      EXPECT_TRUE(conn.closedByPeer(5s));
    }
  }
  for (const auto& c : held) {
    c->send(requestText("GET", "/health"));
    EXPECT_EQ(c->readAnswer().status, 200) << "the three keep being served";
  }
  EXPECT_TRUE(
      relay->waitForStdout("Connections refused: 1 from addresses that already held 3 "
                           "connections (VRX_MAX_CONNECTIONS_PER_SOURCE), the latest "
                           "from 127.0.0.1"))
      << relay->stdoutText();

  held.pop_back();
  std::this_thread::sleep_for(200ms);  // the relay sees the close
  RawConnection again(port, 5s, "127.0.0.1");
  again.send(requestText("GET", "/health"));
  EXPECT_EQ(again.readAnswer().status, 200);
}

}  // namespace
}  // namespace relay::e2e
