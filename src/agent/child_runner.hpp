// Runs the programs that notifications start (--exec, notify-send) on the receiver's io_context.
//
// A program is started directly (posix_spawnp: looked up on PATH, never through a shell) with
// this process's environment plus the variables given, standard input from /dev/null, standard
// output and standard error on this process's standard error, no other descriptor of this
// process, default signal handling, and a process group of its own. At most `maxRunning` run at
// once; further jobs wait in order, up to `maxQueued`, and beyond that are dropped with a log
// record. A program still running after `timeLimit` is killed with its whole process group.
// Children are reaped on the loop when SIGCHLD arrives. A program that cannot start, fails, is
// killed or ends by a signal is logged; nothing of it reaches the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace relay {

class Logger;

struct ChildJob {
  std::vector<std::string> argv;                         // argv[0] is the program
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) this process's
};

struct ChildLimits {
  std::size_t maxRunning = 4;
  std::size_t maxQueued = 64;
  std::chrono::milliseconds timeLimit{30'000};
};

class ChildRunner {
 public:
  ChildRunner(boost::asio::io_context& io, const Logger& log, ChildLimits limits = {});
  // Kills and reaps every program still running; queued jobs are dropped.
  ~ChildRunner();
  ChildRunner(const ChildRunner&) = delete;
  ChildRunner& operator=(const ChildRunner&) = delete;

  void run(ChildJob job);
  // What the destructor does, earlier.
  void stopAll();

  std::size_t running() const;
  std::size_t queued() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Whether `program` names an executable file, directly (with a "/") or on `searchPath`, the
// value of PATH (nullptr when PATH is unset: the system's default path).
bool findsProgram(const std::string& program, const char* searchPath);

}  // namespace relay
