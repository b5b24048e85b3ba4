// Real servers that tests start on loopback, each in its own temporary directory: any program
// (haproxy), and redis-server with a small blocking client for set-up and checks. Never the
// system's own services.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay::test {

using namespace std::chrono_literals;

// A loopback port on which nothing listens when this returns.
std::uint16_t unusedLoopbackPort();

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process (found on PATH) whose output goes to `logFile`; killed on destruction.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::string& logFile);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Sends `sig` and waits for the process to end.
  void stop(int sig);
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// redis-server on 127.0.0.1:<port>, no persistence, started and answering PING on return.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // redis://127.0.0.1:<port>
  // Stops it (SIGTERM) and starts it again on the same port and directory.
  void stop();
  void start();
  // Pauses it (SIGSTOP) and lets it go on (SIGCONT): it keeps its connections but answers nothing.
  void pause();
  void resume();
  // Sends one command (its arguments) and gives the reply's raw RESP text.
  std::string command(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ServerProcess> process_;
};

// Waits until something accepts connections on 127.0.0.1:port; false when `limit` passed first.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s);

}  // namespace relay::test
