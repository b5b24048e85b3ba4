// Runs the programs that notifications start (--exec, notify-send) on the receiver's io_context.
//
// A program is started directly (posix_spawnp: looked up on PATH, never through a shell) with
// this process's environment plus the variables given, no other descriptor of this process,
// default signal handling, and a process group of its own.
//
// Standard input: the job's input, when it has one, else /dev/null. The input is written to a
// file of its own (mode 0600, in ChildLimits::inputDirectory), which is the program's standard
// input and is named in the variable `inputFileVariable`; the file is removed when the program
// has ended. So a value of any size reaches the program without passing through its arguments
// or environment.
//
// Standard output and standard error: read by the runner and written to this process's standard
// error line by line, each line after "<program> (<label>): " (control characters escaped; a line
// longer than 4 KiB is written in pieces). At most ChildLimits::maxOutputBytes of one run are
// written; what comes beyond is read and left out, and one last line says how much was.
//
// At most `maxRunning` run at once; further jobs wait in order, up to `maxQueued`, and beyond that
// are dropped with a log record that names the job's label. A program still running after
// `timeLimit` is killed with its whole process group.
//
// Nothing a program leaves behind outlives it: the runner makes this process a child subreaper
// (PR_SET_CHILD_SUBREAPER), so processes that a program started and left (with "&", nohup or
// setsid) become this process's children when their parent ends. When a program ends, what is
// left of its process group is killed; whenever a child ends, every child of this process that is
// not a running program (a process left behind by some program) is killed with its process group,
// and every ended child is reaped (on SIGCHLD, on the loop). A program that cannot start, fails, is
// killed or ends by a signal is logged; nothing of it reaches the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace relay {

class Logger;

struct ChildJob {
  std::vector<std::string> argv;  // argv[0] is the program
  std::vector<std::pair<std::string, std::string>> env =
      {};                                           // added to (or replacing) this process's
  std::optional<std::string> input = std::nullopt;  // standard input, through a file
  std::string inputFileVariable = {};  // the variable that names the input's file; empty: none
  std::string label = {};  // what the run is for, in its records and output; may be empty
};

struct ChildLimits {
  std::size_t maxRunning = 4;
  std::size_t maxQueued = 64;
  std::chrono::milliseconds timeLimit{30'000};
  std::size_t maxOutputBytes = 64 * 1024;  // per run, standard output and error together
  std::string inputDirectory = "/tmp";
};

class ChildRunner {
 public:
  // Makes this process a child subreaper.
  ChildRunner(boost::asio::io_context& io, const Logger& log, ChildLimits limits = {});
  // Kills and reaps every program still running and every process left behind; queued jobs are
  // dropped.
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
