// Loopback ports for tests, in one place, so that no test picks a port and then hopes that it is
// still free when a program binds it (under `ctest -j2` another test can take it in between).
//
// A program that can be told to listen on port 0 is started so and its port read from its
// listening line (RelayProcess for the relay, the receiver agent's own line). A program that
// cannot (redis-server, haproxy, nginx, tinyproxy) is started through `startOnFreePorts`, which
// picks a port, starts the program and, when the program did not come to listen on it (another
// process took the port first), starts it again on another one. A port that must refuse
// connections is a RefusedPort: bound and held by the test, never listening, so nothing else can
// take it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace relay::test {

using namespace std::chrono_literals;

// A loopback port held by this process without listening: connections to it are refused, and no
// other socket can bind it while the object lives.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `pathAndMore`.
  std::string url(const std::string& pathAndMore = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether process `pid` holds a TCP socket listening on `port` (any address).
bool listensOn(pid_t pid, std::uint16_t port);

// Starts a program that must be given its ports: `start(ports)` starts it on `count` ports picked
// free and gives its process id. When the process ends, or `limit` passes, before it listens on
// every one of them, `stop` is called and it is started again on other ports, up to five times in
// all. Gives the ports it listens on; raises std::runtime_error when no attempt succeeded.
std::vector<std::uint16_t> startOnFreePorts(
    std::size_t count, const std::function<pid_t(const std::vector<std::uint16_t>& ports)>& start,
    const std::function<void()>& stop, std::chrono::milliseconds limit = 10s);

}  // namespace relay::test
