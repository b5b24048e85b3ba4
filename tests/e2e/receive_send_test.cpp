// The receiver agent and the send command against the real relay binary, over loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string urlOf(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// A receiver on 127.0.0.1 (a port the system picks), registered with the relay on `relayPort`.
struct Receiver {
  std::unique_ptr<RelayProcess> process;
  std::uint16_t port = 0;
  std::string url;  // as the relay lists it
};

Receiver startReceiver(std::uint16_t relayPort, std::vector<std::string> extra = {},
                       Environment env = {}) {
  std::vector<std::string> args = {"--relay",     urlOf(relayPort), "--listen",
                                   "127.0.0.1:0", "--refresh",      "1s"};
  args.insert(args.end(), extra.begin(), extra.end());
  Receiver r;
  r.process = std::make_unique<RelayProcess>(RECEIVER_BINARY, args, env);
  if (!r.process->waitForStderr("/notify\n", 30s)) {
    throw std::runtime_error("the receiver did not start listening:\n" + r.process->stderrText());
  }
  static const std::regex kListening(R"(Receiver listening on http://127\.0\.0\.1:(\d+)/notify)");
  std::smatch m;
  const std::string err = r.process->stderrText();
  if (!std::regex_search(err, m, kListening)) throw std::runtime_error("no listening line: " + err);
  r.port = static_cast<std::uint16_t>(std::stoul(m[1]));
  r.url = urlOf(r.port) + "/notify";
  return r;
}

// Polls GET /health until its body holds `text`; false when `timeout` passed first.
bool healthShows(std::uint16_t relayPort, const std::string& text,
                 std::chrono::milliseconds timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    try {
      if (sendAndRead(relayPort, requestText("GET", "/health")).body.find(text) !=
          std::string::npos) {
        return true;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct SendResult {
  int status = -1;
  std::string out;
  std::string err;
};

SendResult runSend(std::vector<std::string> args) {
  RelayProcess send(SEND_BINARY, std::move(args));
  SendResult result;
  result.status = send.waitForExit(120s).value_or(-1);
  result.out = send.stdoutText();
  result.err = send.stderrText();
  return result;
}

using test::TempDir;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void stopCleanly(RelayProcess& process) {
  ::kill(process.pid(), SIGTERM);
  EXPECT_EQ(process.waitForExit(30s), 0) << process.stderrText();
  EXPECT_NE(process.stderrText().find("Stopping on signal 15"), std::string::npos);
}

TEST(ReceiveAndSend, TheReceiverRegistersAndPrintsWhatIsSent) {
  auto relay = RelayProcess::listening();
  Receiver receiver = startReceiver(relay->port(), {"--json"});
  ASSERT_TRUE(healthShows(relay->port(), "\"" + receiver.url + "\""))
      << receiver.process->stderrText();

  const SendResult sent = runSend({"--relay", urlOf(relay->port()), "--title", "Build finished",
                                   "--body", "All green", "--app", "CI", "--timeout-ms", "2500"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find(receiver.url + "  delivered  2xx     {\"ok\":true}\n"), std::string::npos)
      << sent.out;
  ASSERT_TRUE(receiver.process->waitForStdout("\n", 10s));
  const std::string line = receiver.process->stdoutText();
  EXPECT_TRUE(line.starts_with(
      R"({"title":"Build finished","body":"All green","app":"CI","icon":"","timeout_ms":2500,)"))
      << line;
  EXPECT_NE(line.find(R"("user_agent":"notification-send/)" RELAY_VERSION R"("})"),
            std::string::npos)
      << line;

  // Whatever arrives, the receiver answers and stays up.
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/notify", "{")).status, 422);
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/notify", R"({"body":1})")).status,
            422);
  EXPECT_EQ(sendAndRead(receiver.port, requestText("GET", "/notify")).status, 404);
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/elsewhere", "{}")).status, 404);
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/notify", R"({"title":"t","body":"b"})",
                                                   {{"content-type", "application/json"}}))
                .body,
            R"({"ok":true})");
  stopCleanly(*receiver.process);
}

TEST(ReceiveAndSend, BackInHealthWithinItsRefreshPeriodAfterARelayRestart) {
  const std::uint16_t port = unusedPort();
  const Environment onPort = {{"VRX_MESSAGE_PROXY_LISTEN_PORT", std::to_string(port)}};
  auto relay = RelayProcess::listening(onPort);
  Receiver receiver = startReceiver(port);
  ASSERT_TRUE(healthShows(port, receiver.url)) << receiver.process->stderrText();

  relay.reset();  // killed: its registry is gone
  ASSERT_TRUE(receiver.process->waitForStderr("Lost the registration with " + urlOf(port), 10s))
      << receiver.process->stderrText();
  relay = RelayProcess::listening(onPort);
  const auto restarted = Clock::now();
  // One refresh period (1 s) plus room for a loaded machine.
  ASSERT_TRUE(healthShows(port, receiver.url, 5s)) << receiver.process->stderrText();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted);
  EXPECT_LT(took.count(), 5000);
  EXPECT_TRUE(receiver.process->waitForStderr("Registered again with " + urlOf(port)))
      << receiver.process->stderrText();
  stopCleanly(*receiver.process);
}

TEST(ReceiveAndSend, ExecGetsHostileValuesLiterally) {
  TempDir dir("receive-send");
  const std::string d = dir.path().string();
  // The program writes what it got; the values reach it only through its environment and argv.
  const std::string script =
      R"(for v in TITLE BODY APP ICON TIMEOUT_MS JSON; do eval "printf %s \"\$NOTIFY_$v\"" >"$1/$v.tmp"; done; )"
      R"(printf %s "$2" >"$1/arg.tmp"; for f in "$1"/*.tmp; do mv "$f" "${f%.tmp}"; done; )"
      R"(touch "$1/done")";
  const std::string hostileArg = "$(touch " + d + "/pwned-arg) `id` ; \"'";
  auto relay = RelayProcess::listening();
  Receiver receiver =
      startReceiver(relay->port(), {"--exec", "/bin/sh", "-c", script, "sh", d, hostileArg});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url)) << receiver.process->stderrText();

  const std::string title = "it's \"quoted\" $(touch " + d + "/pwned) `touch " + d + "/pwned2`";
  const std::string body = "line one\nline two; rm -rf ~ | cat & ünïcødé 🚀 \\n";
  const std::string app = "${HOME} $PATH";
  const SendResult sent = runSend({"--relay", urlOf(relay->port()), "--title", title, "--body",
                                   body, "--app", app, "--icon", "-i x", "--timeout-ms", "-1"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  ASSERT_TRUE(waitForFile(dir.path() / "done")) << receiver.process->stderrText();
  EXPECT_EQ(readFile(dir.path() / "TITLE"), title);
  EXPECT_EQ(readFile(dir.path() / "BODY"), body);
  EXPECT_EQ(readFile(dir.path() / "APP"), app);
  EXPECT_EQ(readFile(dir.path() / "ICON"), "-i x");
  EXPECT_EQ(readFile(dir.path() / "TIMEOUT_MS"), "-1");
  EXPECT_EQ(readFile(dir.path() / "arg"), hostileArg);
  const std::string json = readFile(dir.path() / "JSON");
  EXPECT_TRUE(json.starts_with(R"({"title":"it's \"quoted\" $(touch )")) << json;
  EXPECT_NE(json.find(R"("body":"line one\nline two; rm -rf ~ | cat & ünïcødé 🚀 \\n")"),
            std::string::npos)
      << json;
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned-arg"));
  // The readable line keeps the notification on one line.
  EXPECT_TRUE(receiver.process->waitForStdout("\n"));
  EXPECT_NE(receiver.process->stdoutText().find("[${HOME} $PATH] " + title +
                                                ": line one\\nline two; rm -rf ~"),
            std::string::npos)
      << receiver.process->stdoutText();
  stopCleanly(*receiver.process);
}

TEST(ReceiveAndSend, ExecProgramsThatFailOrHangAreLoggedAndKilled) {
  auto relay = RelayProcess::listening();
  Receiver receiver = startReceiver(
      relay->port(), {"--exec-timeout", "500ms", "--exec", "/bin/sh", "-c",
                      R"(case "$NOTIFY_TITLE" in hang) exec sleep 60;; *) exit 3;; esac)"});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url));
  const std::string relayUrl = urlOf(relay->port());
  EXPECT_EQ(runSend({"--relay", relayUrl, "--title", "fail", "--body", "b"}).status, 0);
  EXPECT_TRUE(receiver.process->waitForStderr("Program /bin/sh exited with status 3"))
      << receiver.process->stderrText();
  EXPECT_EQ(runSend({"--relay", relayUrl, "--title", "hang", "--body", "b"}).status, 0);
  EXPECT_TRUE(receiver.process->waitForStderr(
      "Program /bin/sh was still running after 500ms and was killed"))
      << receiver.process->stderrText();
  EXPECT_TRUE(receiver.process->running());
  stopCleanly(*receiver.process);
}

TEST(ReceiveAndSend, DesktopNotificationsGoThroughNotifySend) {
  TempDir dir("receive-send");
  const fs::path fake = dir.path() / "notify-send";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >\""
                      << (dir.path() / "args").string() << "\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto relay = RelayProcess::listening();
  const char* path = std::getenv("PATH");
  Receiver receiver = startReceiver(relay->port(), {"--desktop"},
                                    {{"PATH", dir.path().string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url));
  EXPECT_EQ(runSend({"--relay", urlOf(relay->port()), "--title", "-u critical", "--body", "b",
                     "--app", "CI", "--timeout-ms", "1500"})
                .status,
            0);
  ASSERT_TRUE(waitForFile(dir.path() / "args"));
  std::this_thread::sleep_for(200ms);  // the script may still be writing
  EXPECT_EQ(readFile(dir.path() / "args"),
            "--app-name=CI\n--expire-time=1500\n--\n-u critical\nb\n");
  stopCleanly(*receiver.process);

  Receiver without = startReceiver(relay->port(), {"--desktop"}, {{"PATH", "/nonexistent"}});
  EXPECT_NE(without.process->stderrText().find(
                "--desktop: notify-send was not found on PATH (Debian package libnotify-bin)"),
            std::string::npos)
      << without.process->stderrText();
  stopCleanly(*without.process);
}

TEST(ReceiveAndSend, EachExitStatusOfTheSendCommand) {
  auto relay = RelayProcess::listening();
  const std::string relayUrl = urlOf(relay->port());
  const auto send = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--relay", relayUrl, "--title", "t", "--body", "b"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runSend(args);
  };

  SendResult r = send({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "notification-send: no receiver is registered with the relay\n");

  r = runSend({"--relay", urlOf(unusedPort()), "--title", "t", "--body", "b"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("notification-send: cannot reach the relay: Connection refused"),
            std::string::npos)
      << r.err;

  r = send({"--title", "\xff"});  // not UTF-8: the relay refuses the body
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("notification-send: the relay answered 422: ")) << r.err;

  Receiver receiver = startReceiver(relay->port());
  ASSERT_TRUE(healthShows(relay->port(), receiver.url));
  r = send({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const std::uint16_t closed = unusedPort();
  const HttpAnswer added = sendAndRead(
      relay->port(), requestText("POST", "/addClient",
                                 R"({"ip":"127.0.0.1","port":")" + std::to_string(closed) +
                                     R"(","method":"http","endpoint":"/gone"})",
                                 {{"content-type", "application/json"}}));
  ASSERT_EQ(added.status, 200);
  r = send({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("delivered  2xx"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(urlOf(closed) + "/gone +failed +- +Forward failed: DeliveryError")))
      << r.out;
  r = send({"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("[{\"forwarded_to\":")) << r.out;
  stopCleanly(*receiver.process);
}

}  // namespace
}  // namespace relay::e2e
