#include "agent/child_runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>

#include "core/log.hpp"
#include "core/output_sink.hpp"
#include "support/temp_dir.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Collects the records of the runner's logger while it lives.
class Records {
 public:
  Records() {
    setRootThreshold(kInfo);
    setRootListener([this](const LogRecord& r) { lines_.emplace_back(r.message); });
  }
  ~Records() { setRootListener(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Runs `io` until `done` holds or 20 s passed.
void runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
    io.restart();
  }
}

TEST(ChildRunner, FailuresAreLoggedAndLimitsHold) {
  Records records;
  const Logger log("test");
  boost::asio::io_context io;
  ChildRunner runner(io, log, ChildLimits{.maxRunning = 1, .maxQueued = 1, .timeLimit = 300ms});

  runner.run(ChildJob{{"/nonexistent/program"}, {}});
  runner.run(ChildJob{{"/bin/sh", "-c", "exit \"$CODE\""}, {{"CODE", "3"}}});
  runner.run(ChildJob{{"/bin/sleep", "30"}, {}});  // waits: one runs at a time
  runner.run(ChildJob{{"/bin/true"}, {}});         // dropped: the queue holds one
  EXPECT_EQ(runner.running(), 1u);
  EXPECT_EQ(runner.queued(), 1u);
  runUntil(io, [&] { return runner.running() == 0 && runner.queued() == 0; });

  EXPECT_EQ(records.lines(),
            (std::vector<std::string>{
                "Program /nonexistent/program could not be started: No such file or directory",
                "Program /bin/true not started: 1 running and 1 waiting already",
                "Program /bin/sh exited with status 3",
                "Program /bin/sleep was still running after 300ms and was killed",
            }));
}

TEST(ChildRunner, StoppingKillsWhatRuns) {
  Records records;
  const Logger log("test");
  boost::asio::io_context io;
  ChildRunner runner(io, log);
  runner.run(ChildJob{{"/bin/sleep", "30"}, {}});
  runner.run(ChildJob{{"/bin/sleep", "30"}, {}});
  EXPECT_EQ(runner.running(), 2u);
  const auto started = std::chrono::steady_clock::now();
  runner.stopAll();
  EXPECT_EQ(runner.running(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// What the runner writes to standard error, while the object lives.
class Output {
 public:
  Output() {
    setOutputSink([this](OutputStream stream, std::string_view text) {
      if (stream == OutputStream::kStderr) text_ += text;
    });
  }
  ~Output() { setOutputSink(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The input reaches the program whole on its standard input and in the file that the variable
// names; the file is gone once the program ended.
TEST(ChildRunner, InputThroughStandardInputAndAFile) {
  Records records;
  const Logger log("test");
  test::TempDir dir;
  boost::asio::io_context io;
  ChildRunner runner(io, log, ChildLimits{.inputDirectory = dir.path().string()});
  const std::string input = std::string(1 << 20, 'x') + "\nend";
  runner.run(ChildJob{
      {"/bin/sh", "-c", R"(cat >"$1/stdin"; cat "$PAYLOAD" >"$1/file"; echo "$PAYLOAD" >"$1/name")",
       "sh", dir.path().string()},
      {},
      input,
      "PAYLOAD"});
  runUntil(io, [&] { return runner.running() == 0; });
  EXPECT_EQ(dir.read("stdin"), input);
  EXPECT_EQ(dir.read("file"), input);
  const std::string name = dir.read("name");
  EXPECT_TRUE(name.starts_with(dir.path().string() + "/notification-receiver-")) << name;
  EXPECT_FALSE(std::filesystem::exists(name.substr(0, name.size() - 1)));
  EXPECT_TRUE(records.lines().empty());
}

// Each line of output after the program and the label, control characters escaped, a long line
// in pieces; past the cap nothing more but one line that says how much was left out.
TEST(ChildRunner, OutputIsPrefixedAndCapped) {
  Records records;
  Output output;
  const Logger log("test");
  boost::asio::io_context io;
  ChildRunner runner(io, log, ChildLimits{.maxOutputBytes = 10'000});
  runner.run(ChildJob{{"/bin/sh", "-c", R"(printf 'one\n\033[31mtwo\n'; echo three >&2)"},
                      {},
                      std::nullopt,
                      {},
                      "notification 3: [CI] t"});
  runUntil(io, [&] { return output.text().find("three") != std::string::npos; });
  EXPECT_EQ(output.text(),
            "/bin/sh (notification 3: [CI] t): one\n"
            "/bin/sh (notification 3: [CI] t): \\u001b[31mtwo\n"
            "/bin/sh (notification 3: [CI] t): three\n");

  Output capped;
  // 3 lines of 4095 bytes and a break each (12288 bytes), then a line of 5000 without a break.
  runner.run(ChildJob{{"/bin/sh", "-c",
                       "for i in 1 2 3; do head -c 4095 /dev/zero | tr '\\0' a; echo; done; "
                       "head -c 5000 /dev/zero | tr '\\0' b"}});
  runUntil(io, [&] { return capped.text().find("left out") != std::string::npos; });
  const std::string prefix = "/bin/sh: ";
  EXPECT_EQ(capped.text(), prefix + std::string(4095, 'a') + "\n" + prefix +
                               std::string(4095, 'a') + "\n" + prefix + std::string(1808, 'a') +
                               "\n" + prefix +
                               "[7288 more bytes of output left out: 10000 bytes per run]\n");
}

// A process that a program left behind (in its group, or in a session of its own) is killed and
// reaped when the program ends.
TEST(ChildRunner, WhatAProgramLeavesBehindIsEnded) {
  Records records;
  Output output;
  const Logger log("test");
  test::TempDir dir;
  boost::asio::io_context io;
  ChildRunner runner(io, log);
  runner.run(
      ChildJob{{"/bin/sh", "-c",
                R"(sleep 300 & echo $! >"$1/group"; setsid sleep 300 & echo $! >"$1/session")",
                "sh", dir.path().string()}});
  runUntil(io, [&] { return runner.running() == 0; });
  const auto gone = [&](const std::string& file) {
    const pid_t pid = std::stoi(dir.read(file));
    return ::kill(pid, 0) != 0 && errno == ESRCH;  // neither running nor a zombie
  };
  runUntil(io, [&] { return gone("group") && gone("session"); });
  EXPECT_TRUE(gone("group"));
  EXPECT_TRUE(gone("session"));
}

TEST(FindsProgram, LooksOnTheGivenPathOrTakesAPathAsItIs) {
  test::TempDir dir;
  dir.write("tool", "#!/bin/sh\n");
  ::chmod(dir.file("tool").c_str(), 0755);
  dir.write("plain", "");
  const std::string d = dir.path().string();
  const struct {
    const char* name;
    std::string program;
    std::optional<std::string> path;  // PATH, or nothing when unset
    bool found;
  } cases[] = {
      {"on the path", "tool", "/nonexistent:" + d, true},
      {"not on the path", "tool", "/nonexistent:/also-missing", false},
      {"not executable", "plain", d, false},
      {"an empty program", "", d, false},
      {"a path is taken as it is", d + "/tool", "/nonexistent", true},
      {"a missing path", d + "/missing", d, false},
      {"no PATH: the system's default path", "sh", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findsProgram(c.program, c.path ? c.path->c_str() : nullptr), c.found) << c.name;
  }
}

}  // namespace
}  // namespace relay
