// The receiver agent and the send command against the real relay binary, over loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "access/token_table.hpp"
#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"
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

// Listens on port 0 so the system picks a free port, then reads that port back from the listening
// line on standard error. --refresh 1s keeps re-registration quick. extra follows these defaults,
// and env is given to the process.
Receiver startReceiver(std::uint16_t relayPort, std::vector<std::string> extra = {},
                       Environment env = {}) {
  std::vector<std::string> args = {"--relay",     urlOf(relayPort), "--listen",
                                   "127.0.0.1:0", "--refresh",      "1s"};
  args.insert(args.end(), extra.begin(), extra.end());
  Receiver r;
  r.process = std::make_unique<RelayProcess>(RECEIVER_BINARY, args, env);
  // The listening line ends in "/notify\n", so once that text is seen the whole line, port
  // included, has been written.
  if (!r.process->waitForStderr("/notify\n", 30s)) {
    throw std::runtime_error("the receiver did not start listening:\n" + r.process->stderrText());
  }
  static const std::regex kListening(R"(Receiver listening on http://127\.0\.0\.1:(\d+)/notify)");
  std::smatch m;
  const std::string err = r.process->stderrText();
  if (!std::regex_search(err, m, kListening)) throw std::runtime_error("no listening line: " + err);
  // m[1] matched digits only, so stoul succeeds; the value is narrowed to 16 bits.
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

// Waits up to 120 s; a process that has not exited by then gives status -1 through value_or.
SendResult runSend(std::vector<std::string> args) {
  RelayProcess send(SEND_BINARY, std::move(args));
  SendResult result;
  result.status = send.waitForExit(120s).value_or(-1);
  result.out = send.stdoutText();
  result.err = send.stderrText();
  return result;
}

using test::TempDir;

// The child started by posix_spawn below gets this process's environment through it.
extern "C" char** environ;

// Runs notification-send with its standard error on a pseudo-terminal and its standard output on
// a pipe: the exit status, the standard output and everything written to the terminal.
struct TerminalSend {
  int status = -1;
  std::string out;
  std::string terminal;
};

// Standard input is /dev/null, standard output a pipe and standard error the slave side of the
// pseudo-terminal, so only standard error looks like a terminal to the program. Both streams are
// read until they close or 60 s pass; the child is then killed if still running, and reaped.
TerminalSend runSendOnATerminal(const std::vector<std::string>& args) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  int outPipe[2];
  // O_CLOEXEC keeps the pipe from leaking into other processes; dup2 in the child gives descriptor
  // 1 a copy without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
  // The child must not hold the master, only the slave it uses as standard error.
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> argv = {SEND_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, SEND_BINARY, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ::close(outPipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start notification-send");

  TerminalSend result;
  const auto deadline = Clock::now() + 60s;
  bool terminalOpen = true;
  bool outOpen = true;
  char buf[4096];
  while ((terminalOpen || outOpen) && Clock::now() < deadline) {
    // A descriptor of -1 makes poll ignore that entry, so a closed stream is no longer watched.
    pollfd fds[2] = {{terminalOpen ? master : -1, POLLIN, 0},
                     {outOpen ? outPipe[0] : -1, POLLIN, 0}};
    // Each poll waits at most 100 ms, so the deadline is rechecked at least that often.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (terminalOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) result.terminal.append(buf, static_cast<std::size_t>(n));
      if (n <= 0 && errno != EINTR) terminalOpen = false;  // EIO once the terminal's last user left
    }
    if (outOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
      if (n == 0) outOpen = false;
    }
  }
  ::close(master);
  ::close(outPipe[0]);
  int status = 0;
  // Kills only when the 60 s ran out; waitpid then reaps the child in either case.
  if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, the kill above included, gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A missing file reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 20 ms and checks only that the file exists. Callers that need whole content rely on
// the programs writing under a .tmp name and renaming.
bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Expects exit status 0 and the receiver's stop record after SIGTERM, which is signal 15 on Linux.
void stopCleanly(RelayProcess& process) {
  ::kill(process.pid(), SIGTERM);
  EXPECT_EQ(process.waitForExit(30s), 0) << process.stderrText();
  EXPECT_NE(process.stderrText().find("Stopping on signal 15"), std::string::npos);
}

// --json makes the receiver write each notification as one JSON line on standard output. The send
// command's report gives the receiver's URL, the outcome and the answer body.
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
  // The first line break marks the end of the first notification's line.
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
  // A body that is JSON but has a non-string body and no title is refused like the malformed one.
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/notify", R"({"body":1})")).status,
            422);
  // A wrong method or a wrong path gives 404.
  EXPECT_EQ(sendAndRead(receiver.port, requestText("GET", "/notify")).status, 404);
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/elsewhere", "{}")).status, 404);
  // Only a well-formed notification with a JSON content-type gets the {"ok":true} body.
  EXPECT_EQ(sendAndRead(receiver.port, requestText("POST", "/notify", R"({"title":"t","body":"b"})",
                                                   {{"content-type", "application/json"}}))
                .body,
            R"({"ok":true})");
  stopCleanly(*receiver.process);
}

// A clean stop leaves the relay when it allows it; when it does not, the receiver says so and
// stops all the same, leaving its registration to go stale.
TEST(ReceiveAndSend, TheReceiverLeavesOnACleanStop) {
  // Each case sets whether the relay allows removal, which signal stops the receiver, what ends
  // its record, and whether the relay still lists the receiver afterwards.
  const struct {
    std::string allowRemove;
    int signal;
    std::string record;  // after "<receiver URL> from <relay URL>"
    bool stillRegistered;
  } cases[] = {
      {"1", SIGTERM, "\n", false},
      {"1", SIGINT, "\n", false},
      {"0", SIGTERM,
       ": the relay does not allow it (VRX_ALLOW_REMOVE is off); it ends when it goes stale", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("VRX_ALLOW_REMOVE=" + c.allowRemove + ", signal " + std::to_string(c.signal));
    // Each case gets its own relay, on a port the system picks, with removal allowed or not.
    auto relay = RelayProcess::listening(
        {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_ALLOW_REMOVE", c.allowRemove}});
    Receiver receiver = startReceiver(relay->port());
    ASSERT_TRUE(healthShows(relay->port(), "\"" + receiver.url + "\""))
        << receiver.process->stderrText();
    ::kill(receiver.process->pid(), c.signal);
    // Exit status 0 is expected in every case: a refused removal is logged but does not make the
    // stop fail.
    EXPECT_EQ(receiver.process->waitForExit(30s), 0) << receiver.process->stderrText();
    const std::string err = receiver.process->stderrText();
    // The record's fixed start differs by whether the removal worked.
    const std::string lead = c.stillRegistered ? "INFO Korvalen IT: Korvalen Beaconhall/Receiver: "
                                                 "Could not remove the registration "
                                               : "INFO Korvalen IT: Korvalen Beaconhall/Receiver: "
                                                 "Removed the registration ";
    EXPECT_NE(err.find(lead + receiver.url + " from " + urlOf(relay->port()) + c.record),
              std::string::npos)
        << err;
    // The removal record must come after the stop record; its presence is checked just above.
    EXPECT_LT(err.find("Stopping on signal " + std::to_string(c.signal)), err.find(lead)) << err;
    const std::string health = sendAndRead(relay->port(), requestText("GET", "/health")).body;
    // Health lists the receiver exactly when it is still registered.
    EXPECT_EQ(health.find(receiver.url) != std::string::npos, c.stillRegistered) << health;
    if (!c.stillRegistered) {
      // The relay records a removal it performed on its own standard output.
      EXPECT_TRUE(relay->waitForStdout("Removed client " + receiver.url + "\n"));
    }
  }
}

TEST(ReceiveAndSend, BackInHealthWithinItsRefreshPeriodAfterARelayRestart) {
  // On a port the system picks first, then again on that one (the receiver knows it).
  auto relay = RelayProcess::listening();
  // The port the system picked is kept, so the restarted relay listens where the receiver still
  // points.
  const std::uint16_t port = relay->port();
  const Environment onPort = {{"VRX_MESSAGE_PROXY_LISTEN_PORT", std::to_string(port)}};
  Receiver receiver = startReceiver(port);
  ASSERT_TRUE(healthShows(port, receiver.url)) << receiver.process->stderrText();

  relay.reset();  // killed: its registry is gone
  // The receiver notices the relay's loss within 10 s and logs it.
  ASSERT_TRUE(receiver.process->waitForStderr("Lost the registration with " + urlOf(port), 10s))
      << receiver.process->stderrText();
  relay = RelayProcess::listening(onPort);
  const auto restarted = Clock::now();
  // One refresh period (1 s) plus room for a loaded machine.
  ASSERT_TRUE(healthShows(port, receiver.url, 5s)) << receiver.process->stderrText();
  // Measured from the relay's restart to the receiver appearing in health.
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
  // Passed to the program as its second argument ($2); only a shell evaluating it would create
  // pwned-arg.
  const std::string hostileArg = "$(touch " + d + "/pwned-arg) `id` ; \"'";
  auto relay = RelayProcess::listening();
  // The sh -c script sees d as $1 and hostileArg as $2, with "sh" filling $0.
  Receiver receiver =
      startReceiver(relay->port(), {"--exec", "/bin/sh", "-c", script, "sh", d, hostileArg});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url)) << receiver.process->stderrText();

  // The title, body and app carry quotes, command substitutions, backticks, a line break, a
  // literal backslash-n and non-ASCII text, and each must arrive byte for byte.
  const std::string title = "it's \"quoted\" $(touch " + d + "/pwned) `touch " + d + "/pwned2`";
  const std::string body = "line one\nline two; rm -rf ~ | cat & ünïcødé 🚀 \\n";
  const std::string app = "${HOME} $PATH";
  // An icon beginning with a dash and a negative timeout must pass through unchanged.
  const SendResult sent = runSend({"--relay", urlOf(relay->port()), "--title", title, "--body",
                                   body, "--app", app, "--icon", "-i x", "--timeout-ms", "-1"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  // done is touched after every file has been renamed into place, so each readFile below sees
  // whole content.
  ASSERT_TRUE(waitForFile(dir.path() / "done")) << receiver.process->stderrText();
  EXPECT_EQ(readFile(dir.path() / "TITLE"), title);
  EXPECT_EQ(readFile(dir.path() / "BODY"), body);
  EXPECT_EQ(readFile(dir.path() / "APP"), app);
  EXPECT_EQ(readFile(dir.path() / "ICON"), "-i x");
  EXPECT_EQ(readFile(dir.path() / "TIMEOUT_MS"), "-1");
  EXPECT_EQ(readFile(dir.path() / "arg"), hostileArg);
  const std::string json = readFile(dir.path() / "JSON");
  // In NOTIFY_JSON the title's quotes are escaped with backslashes.
  EXPECT_TRUE(json.starts_with(R"({"title":"it's \"quoted\" $(touch )")) << json;
  // The body's line break becomes \n, and its backslash is doubled.
  EXPECT_NE(json.find(R"("body":"line one\nline two; rm -rf ~ | cat & ünïcødé 🚀 \\n")"),
            std::string::npos)
      << json;
  // Any of these files would exist only if a shell had run one of the substitutions.
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned-arg"));
  // The readable line keeps the notification on one line.
  EXPECT_TRUE(receiver.process->waitForStdout("[${HOME} $PATH] " + title +
                                              ": line one\\nline two; rm -rf ~"))
      << receiver.process->stdoutText();
  stopCleanly(*receiver.process);
}

// The script exits 3 for any title except "hang". For "hang", exec sleep 60 replaces the shell, so
// the timeout's kill reaches the sleeping process itself.
TEST(ReceiveAndSend, ExecProgramsThatFailOrHangAreLoggedAndKilled) {
  auto relay = RelayProcess::listening();
  Receiver receiver = startReceiver(
      relay->port(), {"--exec-timeout", "500ms", "--exec", "/bin/sh", "-c",
                      R"(case "$NOTIFY_TITLE" in hang) exec sleep 60;; *) exit 3;; esac)"});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url));
  const std::string relayUrl = urlOf(relay->port());
  // The send still exits 0; the program's failure shows only in the receiver's log.
  EXPECT_EQ(runSend({"--relay", relayUrl, "--title", "fail", "--body", "b"}).status, 0);
  EXPECT_TRUE(receiver.process->waitForStderr("Program /bin/sh exited with status 3"))
      << receiver.process->stderrText();
  EXPECT_EQ(runSend({"--relay", relayUrl, "--title", "hang", "--body", "b"}).status, 0);
  EXPECT_TRUE(receiver.process->waitForStderr(
      "Program /bin/sh was still running after 500ms and was killed"))
      << receiver.process->stderrText();
  // Neither the failing nor the killed program stops the receiver.
  EXPECT_TRUE(receiver.process->running());
  stopCleanly(*receiver.process);
}

TEST(ReceiveAndSend, DesktopNotificationsGoThroughNotifySend) {
  TempDir dir("receive-send");
  // A script named notify-send, put first on PATH below, writes each argument it gets on its own
  // line into args.
  const fs::path fake = dir.path() / "notify-send";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >\""
                      << (dir.path() / "args").string() << "\"\n";
  // owner_all makes the script executable.
  fs::permissions(fake, fs::perms::owner_all);
  auto relay = RelayProcess::listening();
  const char* path = std::getenv("PATH");
  Receiver receiver = startReceiver(relay->port(), {"--desktop"},
                                    {{"PATH", dir.path().string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url));
  // A title starting with "-u" must reach notify-send as text after "--", not as an option.
  EXPECT_EQ(runSend({"--relay", urlOf(relay->port()), "--title", "-u critical", "--body", "b",
                     "--app", "CI", "--timeout-ms", "1500"})
                .status,
            0);
  ASSERT_TRUE(waitForFile(dir.path() / "args"));
  std::this_thread::sleep_for(200ms);  // the script may still be writing
  // The expected order is app name, expire time from --timeout-ms, "--", then title and body.
  EXPECT_EQ(readFile(dir.path() / "args"),
            "--app-name=CI\n--expire-time=1500\n--\n-u critical\nb\n");
  stopCleanly(*receiver.process);

  // With no notify-send on PATH, the receiver still starts listening and logs that it was not
  // found.
  Receiver without = startReceiver(relay->port(), {"--desktop"}, {{"PATH", "/nonexistent"}});
  EXPECT_NE(without.process->stderrText().find(
                "--desktop: notify-send was not found on PATH (Debian package libnotify-bin)"),
            std::string::npos)
      << without.process->stderrText();
  stopCleanly(*without.process);
}

// The exit statuses checked are 2 when no receiver is registered, 3 when the relay cannot be
// reached or refuses the request, 0 when every delivery worked and 1 when any failed.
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

  // Nothing answers on this port, as the expected "Connection refused" shows.
  const test::RefusedPort noRelay;
  r = runSend({"--relay", urlOf(noRelay.port()), "--title", "t", "--body", "b"});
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

  // A second registration, made directly through /addClient, points at a port where nothing
  // listens. From here on, each send has one delivery that works and one that fails.
  const test::RefusedPort closedPort;
  const std::uint16_t closed = closedPort.port();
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
  // With --json the report is a JSON array, and the status is still 1.
  r = send({"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("[{\"forwarded_to\":")) << r.out;
  stopCleanly(*receiver.process);
}

// On a terminal the send command keeps a progress line on its standard error while the relay
// delivers, rewritten in place with the seconds waited, and erases it before the report.
TEST(ReceiveAndSend, SendShowsAProgressLineOnATerminal) {
  // Holds its answer for 1.5 s, so the send command waits long enough to draw several progress
  // lines.
  test::ScriptedReceiver slow([](test::ReceiverConnection& c) {
    if (!c.readRequest()) return;
    std::this_thread::sleep_for(1500ms);
    c.send(test::answerBytes(200, {"content-type: application/json"}, "{}"));
  });
  auto relay = RelayProcess::listening();
  // Registered straight through /addClient, with no receiver agent involved.
  ASSERT_EQ(postJson(relay->port(), "/addClient", registrationBody(slow.port(), "/slow")).status,
            200);

  const TerminalSend sent =
      runSendOnATerminal({"--relay", urlOf(relay->port()), "--title", "t", "--body", "b"});
  EXPECT_EQ(sent.status, 0) << sent.terminal;
  EXPECT_NE(sent.out.find(slow.url("/slow") + "  delivered  2xx"), std::string::npos) << sent.out;
  // The whole terminal output must match: one or more updates, each starting with a carriage
  // return so it overwrites the one before, then a final carriage return and the same closing
  // sequence. Nothing else may appear there, not even the report, which goes to standard output.
  static const std::regex kProgress(
      "(\\rnotification-send: waiting for the relay's deliveries\\.\\.\\. \\d+\\.\\d s\x1b\\[K)+"
      "\\r\x1b\\[K");
  EXPECT_TRUE(std::regex_match(sent.terminal, kProgress)) << sent.terminal;
  // Rewritten every 200 ms for the 1.5 s that the delivery took, the seconds never going back.
  static const std::regex kSeconds(R"(\.\.\. (\d+\.\d) s)");
  // At least 3 readings are required, and they must never decrease.
  std::vector<double> seconds;
  for (auto it = std::sregex_iterator(sent.terminal.begin(), sent.terminal.end(), kSeconds);
       it != std::sregex_iterator(); ++it) {
    seconds.push_back(std::stod((*it)[1]));
  }
  EXPECT_GE(seconds.size(), 3u) << sent.terminal;
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end())) << sent.terminal;
}

// The agent runs at most four programs at once and keeps 64 more waiting in order; beyond that a
// notification's program is dropped with a record, and the waiting ones run once places free up.
TEST(ReceiveAndSend, ExecRunsFourAtOnceKeeps64WaitingAndDropsTheRest) {
  TempDir dir("receive-send");
  const std::string d = dir.path().string();
  // Each program records its title in started-<title> and then waits for release, so programs keep
  // running until the test creates that file.
  const std::string script =
      R"(touch "$1/started-$NOTIFY_TITLE"; while [ ! -e "$1/release" ]; do sleep 0.05; done)";
  auto relay = RelayProcess::listening();
  // --exec-timeout 60s keeps held programs from being killed while the test waits.
  Receiver receiver = startReceiver(
      relay->port(), {"--exec-timeout", "60s", "--exec", "/bin/sh", "-c", script, "sh", d});
  // Gives the titles of programs that have started, taken from the names after the 8-character
  // "started-".
  const auto started = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("started-")) names.insert(name.substr(8));
    }
    return names;
  };

  // Straight to the agent's own endpoint, one after another: 4 run, 64 wait, 2 are dropped.
  constexpr int kSent = 4 + 64 + 2;
  // Posted straight to the agent, bypassing the relay; each post must get 200, the dropped ones
  // included.
  for (int i = 0; i < kSent; ++i) {
    const HttpAnswer a = postJson(receiver.port, "/notify",
                                  R"({"title":"n)" + std::to_string(i) + R"(","body":"b"})");
    ASSERT_EQ(a.status, 200) << i;
  }
  const std::string dropped = "Program /bin/sh not started: 4 running and 64 waiting already";
  ASSERT_TRUE(receiver.process->waitForStderr(dropped)) << receiver.process->stderrText();
  const auto deadline = Clock::now() + 15s;
  while (started().size() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // room for a fifth program, which must not start
  EXPECT_EQ(started(), (std::set<std::string>{"n0", "n1", "n2", "n3"}));
  const std::string err = receiver.process->stderrText();
  std::size_t drops = 0;
  // Counts occurrences, resuming the search one byte past each match.
  for (auto at = err.find(dropped); at != std::string::npos; at = err.find(dropped, at + 1)) {
    ++drops;
  }
  EXPECT_EQ(drops, 2u) << err;
  // Each drop names its notification: the agent's count (from 1), the app and the title.
  EXPECT_NE(err.find(dropped + " (notification 69: [Proxy] n68)"), std::string::npos) << err;
  EXPECT_NE(err.find(dropped + " (notification 70: [Proxy] n69)"), std::string::npos) << err;

  // Released, every kept program runs; the dropped ones (the last two) never do.
  std::ofstream(dir.path() / "release").close();
  // 4 + 64 = 68 programs must start once released; the wait runs to 60 s after the earlier
  // deadline was set.
  while (started().size() < 68 && Clock::now() < deadline + 45s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto ran = started();
  EXPECT_EQ(ran.size(), 68u);
  EXPECT_EQ(ran.count("n68"), 0u);
  EXPECT_EQ(ran.count("n69"), 0u);
  stopCleanly(*receiver.process);
}

// Two tokens with different roles: the send command's token has the send role, and the receiver's
// has register and read.
TEST(ReceiveAndSend, WithTokensEachCommandSendsItsOwn) {
  TempDir dir("relay-tokens");
  const std::string sending = "vrx_sending-token";
  const std::string registering = "vrx_registering-token";
  // Each line of the tokens file holds a role list, then "sha256:" and the hex SHA-256 of the
  // token.
  dir.write("tokens", "send sha256:" + hexText(sha256(sending)) +
                          "\nregister,read sha256:" + hexText(sha256(registering)) + "\n");
  fs::permissions(dir.file("tokens"), fs::perms::owner_read | fs::perms::owner_write);
  // The receiver reads its token from this file, which is written with a trailing line break.
  dir.write("receiver-token", registering + "\n");
  const auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_TOKENS_FILE", dir.file("tokens")}});
  const std::string relayUrl = urlOf(relay->port());
  const Receiver receiver =
      startReceiver(relay->port(), {"--token-file", dir.file("receiver-token")});

  const auto sendWith = [&](Environment env, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--relay", relayUrl, "--title", "t", "--body", "b"};
    args.insert(args.end(), extra.begin(), extra.end());
    RelayProcess send(SEND_BINARY, args, std::move(env));
    SendResult result;
    result.status = send.waitForExit(60s).value_or(-1);
    result.out = send.stdoutText();
    result.err = send.stderrText();
    return result;
  };
  // The receiver (its token: register and read, for GET /health and POST /addClient) registers
  // within its first refresh; the sender's token is its own.
  SendResult sent;
  // Retries up to 150 times, 100 ms apart (about 15 s), while the send exits 2, meaning no
  // receiver has registered yet.
  for (int i = 0; i < 150; ++i) {
    sent = sendWith({{"NOTIFY_TOKEN", sending}});
    if (sent.status != 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;

  // With no token at all, the relay refuses the request and the send exits 3.
  const SendResult noToken = sendWith({});
  EXPECT_EQ(noToken.status, 3);
  EXPECT_NE(noToken.err.find("A bearer token is required"), std::string::npos) << noToken.err;
  // The receiver's token is valid but lacks the send role.
  const SendResult wrongRole = sendWith({{"NOTIFY_TOKEN_FILE", dir.file("receiver-token")}});
  EXPECT_EQ(wrongRole.status, 3);
  EXPECT_NE(wrongRole.err.find("This token does not have the send role"), std::string::npos)
      << wrongRole.err;
  // An unreadable --token-file is a usage fault (64) even with NOTIFY_TOKEN set.
  const SendResult missingFile =
      sendWith({{"NOTIFY_TOKEN", sending}}, {"--token-file", dir.file("none")});
  EXPECT_EQ(missingFile.status, 64);
  EXPECT_NE(missingFile.err.find("cannot read the token file " + dir.file("none")),
            std::string::npos)
      << missingFile.err;
  // Both tokens begin with "vrx_", so the absence of that text shows neither token reached the
  // relay's output.
  EXPECT_EQ((relay->stdoutText() + relay->stderrText()).find("vrx_"), std::string::npos);
}

// Whether this machine has the IPv6 loopback (a container may run without IPv6).
bool hasIpv6Loopback() {
  // Binding to ::1 on port 0 works only when the IPv6 loopback exists; the socket is closed right
  // after.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Whether process `pid` is gone: neither running nor waiting to be reaped.
bool processGone(pid_t pid) {
  // Signal 0 only checks for the process. ESRCH alone counts as gone, so any other failure counts
  // as still there.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A body of 1 MiB goes from standard input through the relay to the --exec program whole: on its
// standard input and in NOTIFY_JSON_FILE; the environment values are cut and NOTIFY_CUT says so.
// notify-send starts too, with the body cut the same way.
TEST(ReceiveAndSend, ExecGetsA1MiBBodyWhole) {
  TempDir dir("receive-send");
  const std::string d = dir.path().string();
  // The program copies its standard input, the contents of NOTIFY_JSON_FILE, NOTIFY_BODY and
  // NOTIFY_CUT into files, renames them into place, then touches done.
  const std::string script =
      R"(cat >"$1/stdin.tmp"; cat "$NOTIFY_JSON_FILE" >"$1/file.tmp"; )"
      R"(printf %s "$NOTIFY_BODY" >"$1/body.tmp"; printf %s "$NOTIFY_CUT" >"$1/cut.tmp"; )"
      R"(for f in "$1"/*.tmp; do mv "$f" "${f%.tmp}"; done; touch "$1/done")";
  const fs::path fakeDesktop = dir.path() / "notify-send";
  // This notify-send writes only its last argument, the body, and renames the file so that it
  // appears whole.
  std::ofstream(fakeDesktop) << "#!/bin/sh\nfor a; do last=$a; done; printf %s \"$last\" >\"" << d
                             << "/desktop.tmp\"; mv \"" << d << "/desktop.tmp\" \"" << d
                             << "/desktop\"\n";
  fs::permissions(fakeDesktop, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  auto relay = RelayProcess::listening();
  Receiver receiver =
      startReceiver(relay->port(), {"--desktop", "--exec", "/bin/sh", "-c", script, "sh", d},
                    {{"PATH", d + ":" + (path ? path : "")}});
  ASSERT_TRUE(healthShows(relay->port(), receiver.url)) << receiver.process->stderrText();

  std::string body;
  // Words are appended until the body holds at least 1 MiB (1048576 bytes), then it is cut to
  // exactly that size.
  for (int i = 0; body.size() < (1u << 20); ++i) body += "line " + std::to_string(i) + " ";
  body.resize(1u << 20);
  dir.write("input", body);
  // The shell takes SEND_BINARY as $0 and the input file as $1, shifts the file away, and execs
  // the send command with standard input from the file. --body - reads the body from standard
  // input.
  RelayProcess send("/bin/sh", {"-c", R"(input=$1; shift; exec "$0" "$@" <"$input")", SEND_BINARY,
                                dir.file("input"), "--relay", urlOf(relay->port()), "--title",
                                "big", "--body", "-"});
  ASSERT_EQ(send.waitForExit(60s), 0) << send.stdoutText() << send.stderrText();
  ASSERT_TRUE(waitForFile(dir.path() / "done", 30s)) << receiver.process->stderrText();

  const std::string stdinText = readFile(dir.path() / "stdin");
  // The whole 1 MiB body reaches standard input inside the JSON; it holds only letters, digits and
  // spaces, so nothing in it is escaped.
  EXPECT_TRUE(stdinText.starts_with(R"({"title":"big","body":")" + body + "\","))
      << stdinText.substr(0, 100);
  EXPECT_EQ(readFile(dir.path() / "file"), stdinText);
  const std::string cutBody = readFile(dir.path() / "body");
  // Cut to 32 KiB in all: 32765 bytes of body plus a 3-byte marker make 32768 bytes.
  EXPECT_EQ(cutBody.size(), 32u * 1024u);
  EXPECT_EQ(cutBody, body.substr(0, 32 * 1024 - 3) + "\xe2\x80\xa6");
  // NOTIFY_CUT names each cut variable, separated by a space.
  EXPECT_EQ(readFile(dir.path() / "cut"), "NOTIFY_BODY NOTIFY_JSON");
  ASSERT_TRUE(waitForFile(dir.path() / "desktop")) << receiver.process->stderrText();
  // notify-send gets the same cut body.
  EXPECT_EQ(readFile(dir.path() / "desktop"), cutBody);
  EXPECT_EQ(receiver.process->stderrText().find("could not be started"), std::string::npos);
  stopCleanly(*receiver.process);
}

// `notification-receiver … | head -1`: the line goes out; the next notification finds standard
// output closed, and the receiver says so once and stops with status 1.
TEST(ReceiveAndSend, AClosedStandardOutputStopsTheReceiver) {
  // The relay port refuses connections. The receiver still listens, and notifications are posted
  // to it directly.
  const test::RefusedPort noRelay;
  // pipefail makes the pipeline's status the receiver's nonzero one rather than head's 0; "$0" is
  // the receiver binary and "$@" its flags.
  RelayProcess pipeline(
      "/bin/bash", {"-c", R"(set -o pipefail; "$0" "$@" | head -1)", RECEIVER_BINARY, "--relay",
                    urlOf(noRelay.port()), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(pipeline.waitForStderr("/notify\n", 30s)) << pipeline.stderrText();
  std::smatch m;
  const std::string err = pipeline.stderrText();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")));
  const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));

  ASSERT_EQ(postJson(port, "/notify", R"({"title":"first","body":"b"})").status, 200);
  ASSERT_TRUE(pipeline.waitForStdout("\n", 10s));
  // The time to the millisecond, as the README shows.
  EXPECT_TRUE(
      std::regex_match(pipeline.stdoutText(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )"
                                                         R"(\[Proxy\] first: b\n)")))
      << pipeline.stdoutText();
  // head has ended once it wrote its line; the receiver's next write fails.
  for (int i = 0; i < 50 && pipeline.running(); ++i) {
    // Posts every 100 ms, up to 50 times, until the pipeline ends; failures once the receiver has
    // stopped listening are ignored.
    try {
      postJson(port, "/notify", R"({"title":"second","body":"b"})");
    } catch (const std::exception&) {  // the receiver is gone
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pipeline.waitForExit(10s), 1) << pipeline.stderrText();
  const std::string log = pipeline.stderrText();
  // The record names the second notification, the one that could not be written.
  static const std::regex kRecord(
      R"(SEVERE .*Receiver: Standard output cannot be written \(Broken pipe\); stopping\. )"
      R"(notification 2: \[Proxy\] second was received but not shown)");
  EXPECT_TRUE(std::regex_search(log, kRecord)) << log;
  const std::string once = "Standard output cannot be written";
  // find equal to rfind means there is one occurrence; its presence is shown by the search above.
  EXPECT_EQ(log.find(once), log.rfind(once)) << "one record: " << log;
}

// Whatever a program leaves running (with &, nohup or setsid) ends with it, or with its time
// limit, and is reaped; the receiver stays up.
TEST(ReceiveAndSend, WhatAProgramLeavesBehindIsReaped) {
  // Each script starts sleep 300 in the background in a different way and records its pid. The
  // last script also keeps running itself, so the 1 s limit has to end it.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"&", R"(sleep 300 & echo $! >"$1/pid.tmp"; mv "$1/pid.tmp" "$1/pid")"},
      {"nohup",
       R"(nohup sleep 300 >/dev/null 2>&1 & echo $! >"$1/pid.tmp"; mv "$1/pid.tmp" "$1/pid")"},
      {"setsid", R"(setsid sleep 300 & echo $! >"$1/pid.tmp"; mv "$1/pid.tmp" "$1/pid")"},
      {"setsid, then the time limit",
       R"(setsid sleep 300 & echo $! >"$1/pid.tmp"; mv "$1/pid.tmp" "$1/pid"; exec sleep 300)"},
  };
  auto relay = RelayProcess::listening();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("receive-send");
    // Each case gets its own receiver and directory, with a 1 s time limit for the program.
    Receiver receiver = startReceiver(relay->port(), {"--exec-timeout", "1s", "--exec", "/bin/sh",
                                                      "-c", c.script, "sh", dir.path().string()});
    ASSERT_EQ(postJson(receiver.port, "/notify", R"({"title":"t","body":"b"})").status, 200);
    ASSERT_TRUE(waitForFile(dir.path() / "pid")) << receiver.process->stderrText();
    // stoi stops at the line break that echo wrote.
    const pid_t left = std::stoi(readFile(dir.path() / "pid"));
    const auto deadline = Clock::now() + 15s;
    while (!processGone(left) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(processGone(left)) << receiver.process->stderrText();
    EXPECT_TRUE(receiver.process->running());
    stopCleanly(*receiver.process);
  }
}

// A program's output reaches standard error line by line after its name and the notification,
// up to 64 KiB per run.
TEST(ReceiveAndSend, ProgramOutputIsPrefixedAndCapped) {
  auto relay = RelayProcess::listening();
  // 100 lines of 2047 bytes and a line break: 204800 bytes, 65536 of them shown.
  Receiver receiver = startReceiver(
      relay->port(), {"--exec", "/bin/sh", "-c",
                      "i=0; while [ $i -lt 100 ]; do head -c 2047 /dev/zero | tr '\\0' o; echo; "
                      "i=$((i+1)); done"});
  // The app "CI" and the title "loud" appear in every prefix.
  ASSERT_EQ(postJson(receiver.port, "/notify", R"({"title":"loud","body":"b","app":"CI"})").status,
            200);
  const std::string prefix = "/bin/sh (notification 1: [CI] loud): ";
  // 32 lines of 2048 bytes make the 65536 shown, and 204800 − 65536 = 139264 bytes left out are
  // reported in one final prefixed line.
  ASSERT_TRUE(receiver.process->waitForStderr(
      prefix + "[139264 more bytes of output left out: 65536 bytes per run]\n", 30s))
      << receiver.process->stderrText().substr(0, 2000);
  const std::string err = receiver.process->stderrText();
  const std::string line = prefix + std::string(2047, 'o') + "\n";
  std::size_t lines = 0;
  for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
  // Exactly 32 whole lines are shown.
  EXPECT_EQ(lines, 32u);
  // A run of output right after a line break, without the prefix, would mean a line reached
  // standard error bare.
  EXPECT_EQ(err.find("\n" + std::string(2047, 'o')), std::string::npos) << "no line unprefixed";
  stopCleanly(*receiver.process);
}

// The forms of --listen and --advertise: the receiver takes the good ones and refuses the rest
// with a usage fault; a port in use is one plain line.
TEST(ReceiveAndSend, ListenAndAdvertiseForms) {
  auto relay = RelayProcess::listening();
  const std::string taken = std::to_string(relay->port());  // on 0.0.0.0
  const struct {
    std::vector<std::string> args;
    int status;          // -1: starts and listens
    std::string output;  // the listening URL's start, or the whole standard error
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}, -1, "http://127.0.0.1:"},
      {{"--listen", "localhost:0"}, -1, "http://127.0.0.1:"},
      {{"--listen", "[::1]:0"}, -1, "http://[::1]:"},
      {{"--listen", ":0", "--advertise", "127.0.0.1"}, -1, "http://0.0.0.0:"},
      {{"--listen", "127.0.0.1:0", "--advertise", "desk7.example"}, -1, "http://127.0.0.1:"},
      {{"--listen", "127.0.0.1:0", "--advertise", "[::1]"}, -1, "http://127.0.0.1:"},
      {{"--listen", "host:8080"},
       64,
       "notification-receiver: --listen needs HOST:PORT, HOST an IPv4 address, an IPv6 address "
       "in brackets, localhost or nothing, e.g. 0.0.0.0:8080 or [::1]:8080: 'host:8080'\n"
       "Try 'notification-receiver --help' for more information.\n"},
      {{"--listen", "::1:8080"},
       64,
       "notification-receiver: --listen needs HOST:PORT, HOST an IPv4 address, an IPv6 address "
       "in brackets, localhost or nothing, e.g. 0.0.0.0:8080 or [::1]:8080: '::1:8080'\n"
       "Try 'notification-receiver --help' for more information.\n"},
      {{"--advertise", "host:1234"},
       64,
       "notification-receiver: --advertise needs a host name, an IPv4 address or an IPv6 "
       "address in brackets, without a port: 'host:1234'\n"
       "Try 'notification-receiver --help' for more information.\n"},
      {{"--advertise", "[::1]:80"},
       64,
       "notification-receiver: --advertise needs a host name, an IPv4 address or an IPv6 "
       "address in brackets, without a port: '[::1]:80'\n"
       "Try 'notification-receiver --help' for more information.\n"},
      {{"--listen", "127.0.0.1:" + taken},
       1,
       "notification-receiver: cannot listen on 127.0.0.1:" + taken + ": Address already in use\n"},
  };
  const bool ipv6 = hasIpv6Loopback();
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    if (!ipv6 && c.status < 0 && c.output.find('[') != std::string::npos) continue;
    std::vector<std::string> args = {"--relay", urlOf(relay->port()), "--refresh", "1s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RelayProcess receiver(RECEIVER_BINARY, args);
    if (c.status >= 0) {
      // A refused form must exit with its status and write exactly the expected standard error.
      EXPECT_EQ(receiver.waitForExit(30s), c.status);
      EXPECT_EQ(receiver.stderrText(), c.output);
      continue;
    }
    // A good form must log the listening line with the expected start of the URL.
    ASSERT_TRUE(receiver.waitForStderr("Receiver listening on " + c.output, 30s))
        << receiver.stderrText();
    stopCleanly(receiver);
  }
}

// On the IPv6 loopback from end to end: the relay posts to the advertised [::1].
TEST(ReceiveAndSend, AReceiverOnTheIpv6Loopback) {
  if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto relay = RelayProcess::listening();
  RelayProcess receiver(
      RECEIVER_BINARY, {"--relay", urlOf(relay->port()), "--listen", "[::1]:0", "--refresh", "1s"});
  ASSERT_TRUE(receiver.waitForStderr("/notify\n", 30s)) << receiver.stderrText();
  std::smatch m;
  const std::string err = receiver.stderrText();
  // The URL the receiver reports, with ::1 in brackets, is the one looked for in health and in the
  // send report.
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on (http://\[::1\]:\d+/notify))")));
  ASSERT_TRUE(healthShows(relay->port(), "\"" + m[1].str() + "\"")) << receiver.stderrText();
  const SendResult sent = runSend({"--relay", urlOf(relay->port()), "--title", "t", "--body", "b"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find(m[1].str() + "  delivered"), std::string::npos) << sent.out;
  // The readable line ends "] t: b", after the app in brackets.
  EXPECT_TRUE(receiver.waitForStdout("] t: b\n"));
  stopCleanly(receiver);
}

// The receiver raises its soft open-file limit to the hard one, as the relay does.
TEST(ReceiveAndSend, TheReceiverRaisesItsOpenFileLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Skips when the hard limit leaves nothing above 64 to raise to.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 64) GTEST_SKIP() << "hard limit 64";
  const test::RefusedPort noRelay;
  // ulimit -Sn 64 lowers only the soft limit, and exec keeps the shell's pid, so prlimit below
  // reads the receiver's own limits.
  RelayProcess receiver("/bin/sh", {"-c", R"(ulimit -Sn 64 && exec "$0" "$@")", RECEIVER_BINARY,
                                    "--relay", urlOf(noRelay.port()), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(receiver.waitForStderr("/notify\n", 30s)) << receiver.stderrText();
  rlimit limit{};
  ASSERT_EQ(::prlimit(receiver.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_GT(limit.rlim_cur, 64u);
  stopCleanly(receiver);
}

// The send command's relay and token from NOTIFY_RELAY and NOTIFY_TOKEN_FILE, with no flag.
TEST(ReceiveAndSend, SendTakesTheRelayAndTokenFromTheEnvironment) {
  // No --relay flag is given: the relay comes only from NOTIFY_RELAY.
  TempDir dir("relay-tokens");
  const std::string sending = "vrx_sending-token";
  dir.write("tokens", "send sha256:" + hexText(sha256(sending)) + "\n");
  fs::permissions(dir.file("tokens"), fs::perms::owner_read | fs::perms::owner_write);
  dir.write("send-token", sending + "\n");
  const auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_TOKENS_FILE", dir.file("tokens")}});
  const auto sendWith = [&](Environment env) {
    RelayProcess send(SEND_BINARY, {"--title", "t", "--body", "b"}, std::move(env));
    SendResult result;
    result.status = send.waitForExit(60s).value_or(-1);
    result.err = send.stderrText();
    return result;
  };
  // Reached with the token: no receiver is registered.
  SendResult r = sendWith(
      {{"NOTIFY_RELAY", urlOf(relay->port())}, {"NOTIFY_TOKEN_FILE", dir.file("send-token")}});
  // Status 2 means the relay was reached and the token accepted; only the missing receiver stops
  // the send.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "notification-send: no receiver is registered with the relay\n");
  r = sendWith({{"NOTIFY_RELAY", urlOf(relay->port())}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("A bearer token is required"), std::string::npos) << r.err;
  // With neither variable set, the send exits 64 and asks for --relay.
  r = sendWith({});
  EXPECT_EQ(r.status, 64);
  EXPECT_TRUE(r.err.starts_with("notification-send: --relay URL is required\n")) << r.err;
}

// --timeout bounds the whole call: a relay that accepts and never answers ends it with status 3.
// --deadline asks the relay, through X-Notify-Deadline, for a shorter deadline than its own.
TEST(ReceiveAndSend, SendAsksForAShorterDeadline) {
  // Reads the request and never answers, holding the connection until the relay closes it or 60 s
  // pass.
  test::ScriptedReceiver silent([](test::ReceiverConnection& c) {
    c.readRequest();
    c.waitForPeerClose(60s);
  });
  // The relay's own deadline is 60 s, while the send asks for 1500 ms through --deadline.
  auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_NOTIFY_DEADLINE_SECONDS", "60"}});
  ASSERT_EQ(postJson(relay->port(), "/addClient", registrationBody(silent.port(), "/s")).status,
            200);
  const auto start = Clock::now();
  const SendResult sent = runSend({"--relay", urlOf(relay->port()), "--title", "t", "--body", "b",
                                   "--deadline", "1500ms", "--json"});
  // Ending well under the relay's 60 s shows the shorter deadline was used.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_NE(sent.status, 0);
  // The expected record gives the 1500 ms as 2 s.
  EXPECT_NE(sent.out.find("the notification's deadline of 2 s passed during the delivery"),
            std::string::npos)
      << sent.out << sent.err;
}

TEST(ReceiveAndSend, SendGivesUpAfterItsTimeout) {
  // Accepts the connection and, after reading the request, only waits, so the send's own --timeout
  // of 1s is what ends the call.
  test::ScriptedReceiver silent([](test::ReceiverConnection& c) {
    if (c.readRequest()) c.waitForPeerClose(60s);
  });
  const auto started = Clock::now();
  const SendResult r = runSend({"--relay", "http://127.0.0.1:" + std::to_string(silent.port()),
                                "--title", "t", "--body", "b", "--timeout", "1s"});
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "notification-send: the relay did not answer within 1s\n");
  // Exactly one connection is expected: the send does not retry after timing out.
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace relay::e2e
