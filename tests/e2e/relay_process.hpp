// Starts the real relay binary as a child process and watches its console.
//
// The relay gets this process's environment with every VRX_ variable removed, plus the variables
// given. Its standard output and standard error are read by background threads into buffers that
// tests can wait on. The destructor kills the relay, and fails the current test when the relay's
// standard error holds a sanitizer report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace relay::e2e {

using namespace std::chrono_literals;

using Environment = std::vector<std::pair<std::string, std::string>>;

// VRX_MESSAGE_PROXY_LISTEN_PORT=0: the system picks a free port.
Environment anyPort();

// Environment values that the constructor replaces with "DEVICE:INODE" of the pipe that becomes
// the child's standard output or standard error: a JOURNAL_STREAM that names that stream, as a
// service manager sets it for a stream connected to its journal.
inline constexpr std::string_view kStdoutStreamId = "<the child's standard output>";
inline constexpr std::string_view kStderrStreamId = "<the child's standard error>";

class RelayProcess {
 public:
  // Starts the relay; does not wait for it. Raises std::runtime_error when it cannot be started.
  explicit RelayProcess(Environment env = anyPort(), std::vector<std::string> args = {});
  // Starts another program of this project the same way.
  RelayProcess(std::string binary, std::vector<std::string> args, Environment env = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts the relay and waits for its listening line; raises std::runtime_error (with the
  // relay's console text) when none comes within `timeout`.
  static std::unique_ptr<RelayProcess> listening(Environment env = anyPort(),
                                                 std::vector<std::string> args = {},
                                                 std::chrono::milliseconds timeout = 30s);

  // Waits for the line "... Proxy listening on http://<host>:<port>" (0.0.0.0 unless
  // VRX_LISTEN_ADDRESS names another) and gives the port, or none when the relay ended first or
  // the time ran out.
  std::optional<std::uint16_t> waitForListening(std::chrono::milliseconds timeout = 30s);
  // The port of the listening line; 0 before it was seen.
  std::uint16_t port() const { return port_; }

  // Wait until the console text holds `text`; false when the time ran out or the relay ended
  // without printing it.
  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s);
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);

  std::string stdoutText() const;
  std::string stderrText() const;
  // Standard output split into lines, without their line breaks.
  std::vector<std::string> stdoutLines() const;

  // Waits for the relay to end: its exit code, or 128 + the signal that ended it; none when it
  // still runs after `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 30s);
  bool running();
  pid_t pid() const { return pid_; }
  // Ends the relay with `sig` (a stop the test meant) and waits for it to end.
  void killWith(int sig);

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;
    std::thread reader;
  };
  void readLoop(Stream& stream);
  bool waitFor(const Stream& stream, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  bool killedByTest_ = false;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

// Open file descriptors of process `pid` (the entries of /proc/<pid>/fd).
int openDescriptorsOf(pid_t pid);
// The descriptor count of `pid` once it holds still for 200 ms (connections just served may still
// be closing).
int settledDescriptors(pid_t pid);

// Whether a listening socket can be bound on 0.0.0.0:`port` right now.
bool canListenOn(std::uint16_t port);

}  // namespace relay::e2e
