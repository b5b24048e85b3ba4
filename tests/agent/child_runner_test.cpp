#include "agent/child_runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "core/log.hpp"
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
