// Real servers that tests start on loopback, each in its own temporary directory: any program
// (haproxy, nginx, tinyproxy), redis-server (over TCP, TLS or a Unix socket) and redis-sentinel,
// with a small blocking client for set-up and checks. Never the system's own services. None of them
// can be told to take port 0: they start on a free port through startOnFreePorts
// (support/ports.hpp), again on another one when a process took it first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace relay::test {

using namespace std::chrono_literals;

// A child process (found on PATH) whose output goes to `logFile`; killed on destruction.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::string& logFile);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The program `argvFor(port)` gives (the function writes what configuration the port needs),
  // listening on a loopback port picked free; `port` receives it.
  static std::unique_ptr<ServerProcess> onFreePort(
      const std::function<std::vector<std::string>(std::uint16_t port)>& argvFor,
      const std::string& logFile, std::uint16_t& port);
  // The same for a program that listens on `ports.size()` ports.
  static std::unique_ptr<ServerProcess> onFreePorts(
      const std::function<std::vector<std::string>(const std::vector<std::uint16_t>& ports)>&
          argvFor,
      const std::string& logFile, std::vector<std::uint16_t>& ports);

  // Sends `sig` and waits for the process to end.
  void stop(int sig);
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// How a RedisServer listens besides plain TCP.
struct RedisServerTransport {
  // TLS: with a certificate and key, the server listens on its port with TLS only (plain TCP
  // off, clients not asked for certificates).
  std::string tlsCertFile;
  std::string tlsKeyFile;
  bool unixSocket = false;  // also listens on socketPath()
};

// redis-server on 127.0.0.1:<port>, no persistence, started and answering PING on return.
class RedisServer {
 public:
  // `options`: more of redis-server's command-line options ("--replicaof", host, port).
  explicit RedisServer(std::vector<std::string> options = {});
  explicit RedisServer(RedisServerTransport transport, std::vector<std::string> options = {});
  ~RedisServer();

  std::uint16_t port() const { return port_; }
  std::string url() const;         // redis://127.0.0.1:<port>
  std::string socketPath() const;  // its Unix socket, with RedisServerTransport::unixSocket
  // Stops it (SIGTERM) and starts it again on the same port and directory (the relays under test
  // were given that port).
  void stop();
  void start();
  // Ends it at once (SIGKILL), as a crash does.
  void kill();
  // Pauses it (SIGSTOP) and lets it go on (SIGCONT): it keeps its connections but answers nothing.
  void pause();
  void resume();
  // Sends one command (its arguments) and gives the reply's raw RESP text (plain TCP only).
  std::string command(const std::vector<std::string>& args) const;
  // What it logged so far (for a failing test's message).
  std::string log() const { return dir_.read("redis.log"); }

 private:
  TempDir dir_;
  RedisServerTransport transport_;
  std::vector<std::string> options_;
  std::vector<std::string> argv(std::uint16_t port) const;

  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// redis-sentinel on 127.0.0.1:<port>, watching the master `name` at 127.0.0.1:<masterPort> with a
// quorum of `quorum`, quick to see a master down (1 s) and to fail over; `moreConfig` goes at the
// end of its configuration file ("requirepass …\n"). With a TLS certificate and key in
// `transport`, it listens with TLS only and talks TLS to the master (give the CA that the master's
// certificate chains to in `moreConfig`: "tls-ca-cert-file …").
class SentinelServer {
 public:
  SentinelServer(const std::string& name, std::uint16_t masterPort, int quorum = 1,
                 const std::string& moreConfig = "", const RedisServerTransport& transport = {});
  ~SentinelServer();

  std::uint16_t port() const { return port_; }
  std::string command(const std::vector<std::string>& args) const;
  // What it logged so far (for a failing test's message).
  std::string log() const { return dir_.read("sentinel.log"); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// One command to the Redis (or Sentinel) on 127.0.0.1:<port>: the reply's raw RESP text.
std::string redisCommand(std::uint16_t port, const std::vector<std::string>& args);

// Waits until something accepts connections on 127.0.0.1:port; false when `limit` passed first.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s);

}  // namespace relay::test
