// The clean stop against the real binary: SIGTERM or SIGINT lets a fan-out under way finish and
// answer while new connections are refused and idle ones close; a second signal or the end of
// the grace period cuts; the exit status tells which; systemd hears READY and STOPPING.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using test::answerBytes;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;
using Clock = std::chrono::steady_clock;

// A receiver that takes the notification, says so, and answers only when released.
class SlowReceiver {
 public:
  SlowReceiver()
      : receiver_([this](ReceiverConnection& c) {
          if (!c.readRequest()) return;
          received_.open();
          if (release_.wait(30s)) c.send(answerBytes(200, {}, R"({"late":true})"));
        }) {}
  ~SlowReceiver() { release_.open(); }

  void registerWith(std::uint16_t relayPort) {
    const std::string body = R"({"ip":"127.0.0.1","port":")" + std::to_string(receiver_.port()) +
                             R"(","method":"http","endpoint":"/slow"})";
    ASSERT_EQ(sendAndRead(relayPort, requestText("POST", "/addClient", body,
                                                 {{"content-type", "application/json"}}))
                  .status,
              200);
  }
  bool waitReceived() { return received_.wait(10s); }
  void release() { release_.open(); }

 private:
  Gate received_;
  Gate release_;
  ScriptedReceiver receiver_;
};

// Whether a new connection to the port is refused.
bool refusesConnections(std::uint16_t port) {
  try {
    RawConnection c(port, 2s);
    return false;
  } catch (const std::runtime_error& e) {
    return std::string_view(e.what()).find("Connection refused") != std::string_view::npos;
  }
}

void signal(RelayProcess& relay, int signo) {
  ASSERT_EQ(::kill(relay.pid(), signo), 0);
}

TEST(CleanStop, AFanOutUnderWayFinishesAndIsAnsweredWhileNewConnectionsAreRefused) {
  auto relay = RelayProcess::listening();
  const std::uint16_t port = relay->port();
  SlowReceiver receiver;
  receiver.registerWith(port);

  // An idle kept-alive connection: closed by the stop, no answer.
  RawConnection idle(port);
  idle.send(requestText("GET", "/health"));
  ASSERT_EQ(idle.readAnswer().status, 200);

  // The sender pipelines a second request behind the notification: it must not be answered.
  RawConnection sender(port, 30s);
  sender.send(notifyRequest() + requestText("GET", "/health"));
  ASSERT_TRUE(receiver.waitReceived());

  signal(*relay, SIGTERM);
  ASSERT_TRUE(relay->waitForStdout("Stopping on SIGTERM")) << relay->stdoutText();
  EXPECT_TRUE(idle.closedByPeer(5s));
  EXPECT_TRUE(refusesConnections(port));
  EXPECT_TRUE(relay->running());

  receiver.release();
  const HttpAnswer answer = sender.readAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_NE(answer.body.find(R"("ok":true,"forwarded_to_returned":{"late":true})"),
            std::string::npos)
      << answer.body;
  EXPECT_EQ(sender.readUntilClose(), "");

  EXPECT_EQ(relay->waitForExit(10s), 0);
  const std::string out = relay->stdoutText();
  EXPECT_NE(out.find("INFO Korvalen IT: Korvalen Beaconhall/Proxy: Stopping on SIGTERM: accepting "
                     "no new connections; waiting up to 60 s for 1 request under way\n"),
            std::string::npos)
      << out;
  const auto notifyLine = out.find("] /notify\n");
  const auto finalLine = out.find(
      "INFO Korvalen IT: Korvalen Beaconhall/Proxy: Stopped: every request under way has "
      "finished\n");
  EXPECT_NE(notifyLine, std::string::npos) << out;
  EXPECT_NE(finalLine, std::string::npos) << out;
  EXPECT_LT(notifyLine, finalLine) << out;
  EXPECT_TRUE(out.ends_with("has finished\n")) << out;
  EXPECT_EQ(relay->stderrText(), "");
}

TEST(CleanStop, WithNothingUnderWayEitherSignalStopsAtOnceWithStatus0) {
  for (const int signo : {SIGTERM, SIGINT}) {
    auto relay = RelayProcess::listening();
    const auto started = Clock::now();
    signal(*relay, signo);
    EXPECT_EQ(relay->waitForExit(10s), 0) << signo;
    EXPECT_LT(Clock::now() - started, 5s);
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    const auto lines = relay->stdoutLines();
    ASSERT_EQ(lines.size(), 3u) << relay->stdoutText();
    EXPECT_TRUE(lines[1].ends_with("Stopping on " + name +
                                   ": accepting no new connections; waiting up to 60 s for 0 "
                                   "requests under way"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with(": Stopped: every request under way has finished")) << lines[2];
  }
}

// The cut paths: the receiver never answers, so the notification is still under way.
struct CutCase {
  const char* name;
  Environment env;
  std::vector<int> signals;
  std::string record;
  std::chrono::milliseconds earliest;
};

TEST(CleanStop, ASecondSignalOrTheEndOfTheGracePeriodCutsWithStatus1) {
  const CutCase cases[] = {
      {"second signal",
       anyPort(),
       {SIGTERM, SIGINT},
       "SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: Stopped on a second signal (SIGINT): 1 "
       "request under way was cut\n",
       0ms},
      {"grace period",
       {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_SHUTDOWN_GRACE_SECONDS", "2"}},
       {SIGTERM},
       "SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: Stopped at the end of the 2 s grace period: "
       "1 request under way was cut\n",
       1900ms},
      {"no grace period",
       {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_SHUTDOWN_GRACE_SECONDS", "0"}},
       {SIGTERM},
       "SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: Stopped with no grace period: 1 request "
       "under way was cut\n",
       0ms},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = RelayProcess::listening(c.env);
    SlowReceiver receiver;
    receiver.registerWith(relay->port());
    RawConnection sender(relay->port(), 30s);
    sender.send(notifyRequest());
    ASSERT_TRUE(receiver.waitReceived());

    const auto started = Clock::now();
    for (const int signo : c.signals) {
      signal(*relay, signo);
      ASSERT_TRUE(relay->waitForStdout("Stopping on SIGTERM"));
    }
    EXPECT_EQ(relay->waitForExit(10s), 1);
    EXPECT_GE(Clock::now() - started, c.earliest);
    const std::string out = relay->stdoutText();
    EXPECT_TRUE(out.ends_with(c.record)) << out;
    // The sender's connection ends without an answer.
    EXPECT_EQ(sender.readUntilClose(), "");
  }
}

TEST(CleanStop, NegativeGraceWaitsWithoutLimitUntilTheRequestEnds) {
  auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_SHUTDOWN_GRACE_SECONDS", "-1"}});
  SlowReceiver receiver;
  receiver.registerWith(relay->port());
  RawConnection sender(relay->port(), 30s);
  sender.send(notifyRequest());
  ASSERT_TRUE(receiver.waitReceived());
  signal(*relay, SIGTERM);
  ASSERT_TRUE(relay->waitForStdout("waiting with no time limit for 1 request under way\n"))
      << relay->stdoutText();
  receiver.release();
  EXPECT_EQ(sender.readAnswer().status, 200);
  EXPECT_EQ(relay->waitForExit(10s), 0);
}

// Waits the real 30 seconds of a delivery's wait: the delivery it gave up on is not a request and
// does not hold up the stop.
TEST(CleanStop, AnAbandonedDeliveryDoesNotHoldUpTheStop) {
  auto relay = RelayProcess::listening();
  SlowReceiver receiver;
  receiver.registerWith(relay->port());
  RawConnection sender(relay->port(), 60s);
  sender.send(notifyRequest());
  ASSERT_TRUE(receiver.waitReceived());
  const HttpAnswer timedOut = sender.readAnswer();
  EXPECT_NE(timedOut.body.find("DeliveryTimeout"), std::string::npos) << timedOut.body;

  const auto started = Clock::now();
  signal(*relay, SIGTERM);
  EXPECT_EQ(relay->waitForExit(10s), 0);
  EXPECT_LT(Clock::now() - started, 5s);
  const std::string out = relay->stdoutText();
  EXPECT_NE(out.find("Stopping on SIGTERM: accepting no new connections; waiting up to 60 s for 0 "
                     "requests under way\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(
      "Stopped: every request under way has finished; 1 abandoned delivery is ended\n"))
      << out;
}

// A datagram socket stands in for systemd's notification socket: a file, or a name in the
// abstract namespace (NOTIFY_SOCKET "@name"), as systemd gives either.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract) : abstract_(abstract) {
    const std::string name = "relay-notify-" + std::to_string(::getpid()) + ".sock";
    path_ = std::filesystem::temp_directory_path() / name;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = sizeof addr;
    if (abstract_) {
      setting_ = "@" + name;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      std::filesystem::remove(path_);
      setting_ = path_.string();
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      throw std::runtime_error("cannot bind " + setting_);
    }
    const timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (!abstract_) std::filesystem::remove(path_);
  }
  // The value of NOTIFY_SOCKET that names this socket.
  const std::string& setting() const { return setting_; }
  // The next datagram, or "" when none came within 10 s.
  std::string receive() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  bool abstract_;
  std::filesystem::path path_;
  std::string setting_;
  int fd_ = -1;
};

TEST(CleanStop, TellsTheServiceManagerReadyAndStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    NotifySocket socket(abstract);
    auto relay = RelayProcess::listening(
        {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"NOTIFY_SOCKET", socket.setting()}});
    EXPECT_EQ(socket.receive(),
              "READY=1\nSTATUS=Listening on port " + std::to_string(relay->port()));
    signal(*relay, SIGTERM);
    EXPECT_EQ(socket.receive(),
              "STOPPING=1\nSTATUS=Stopping on SIGTERM: accepting no new connections; waiting up "
              "to 60 s for 0 requests under way");
    EXPECT_EQ(relay->waitForExit(10s), 0);
  }
}

}  // namespace
}  // namespace relay::e2e
