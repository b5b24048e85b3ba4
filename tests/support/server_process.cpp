#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/ports.hpp"

extern char** environ;

namespace relay::test {
namespace {

int loopbackSocket(std::uint16_t port, bool connect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                         : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = loopbackSocket(port, true);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

std::unique_ptr<ServerProcess> ServerProcess::onFreePorts(
    const std::function<std::vector<std::string>(const std::vector<std::uint16_t>& ports)>& argvFor,
    const std::string& logFile, std::vector<std::uint16_t>& ports) {
  std::unique_ptr<ServerProcess> process;
  ports = startOnFreePorts(
      ports.size(),
      [&](const std::vector<std::uint16_t>& candidates) {
        process = std::make_unique<ServerProcess>(argvFor(candidates), logFile);
        return process->pid();
      },
      [&] { process.reset(); });
  return process;
}

std::unique_ptr<ServerProcess> ServerProcess::onFreePort(
    const std::function<std::vector<std::string>(std::uint16_t port)>& argvFor,
    const std::string& logFile, std::uint16_t& port) {
  std::vector<std::uint16_t> ports(1);
  auto process = onFreePorts(
      [&](const std::vector<std::uint16_t>& candidates) { return argvFor(candidates[0]); }, logFile,
      ports);
  port = ports[0];
  return process;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void ServerProcess::stop(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, sig);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

RedisServer::RedisServer(std::vector<std::string> options)
    : RedisServer(RedisServerTransport{}, std::move(options)) {}

RedisServer::RedisServer(RedisServerTransport transport, std::vector<std::string> options)
    : transport_(std::move(transport)), options_(std::move(options)) {
  process_ = ServerProcess::onFreePort([this](std::uint16_t port) { return argv(port); },
                                       dir_.file("redis.log"), port_);
}

RedisServer::~RedisServer() {
  process_.reset();
}

std::string RedisServer::url() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::socketPath() const {
  return dir_.file("redis.sock");
}

std::vector<std::string> RedisServer::argv(std::uint16_t port) const {
  std::vector<std::string> args = {
      "redis-server", "--bind", "127.0.0.1",   "--dir", dir_.path().string(), "--save", "",
      "--appendonly", "no",     "--daemonize", "no"};
  if (transport_.tlsCertFile.empty()) {
    args.insert(args.end(), {"--port", std::to_string(port)});
  } else {
    args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port), "--tls-cert-file",
                             transport_.tlsCertFile, "--tls-key-file", transport_.tlsKeyFile,
                             "--tls-auth-clients", "no"});
  }
  if (transport_.unixSocket) {
    args.insert(args.end(), {"--unixsocket", socketPath(), "--unixsocketperm", "700"});
  }
  args.insert(args.end(), options_.begin(), options_.end());
  return args;
}

void RedisServer::start() {
  process_ = std::make_unique<ServerProcess>(argv(port_), dir_.file("redis.log"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!listensOn(process_->pid(), port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("redis-server did not start again on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void RedisServer::stop() {
  process_->stop(SIGTERM);
}

void RedisServer::pause() {
  process_->signal(SIGSTOP);
}

void RedisServer::resume() {
  process_->signal(SIGCONT);
}

void RedisServer::kill() {
  process_->stop(SIGKILL);
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  return redisCommand(port_, args);
}

std::string redisCommand(std::uint16_t port, const std::vector<std::string>& args) {
  std::string request = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) request += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  const int fd = loopbackSocket(port, true);
  if (fd < 0) throw std::runtime_error("cannot connect to redis-server");
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  // Enough for the short replies that tests ask for: one read after the first bytes arrive.
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

SentinelServer::SentinelServer(const std::string& name, std::uint16_t masterPort, int quorum,
                               const std::string& moreConfig,
                               const RedisServerTransport& transport) {
  // Debian puts redis-sentinel in /usr/bin; it rewrites its configuration file as it learns.
  process_ = ServerProcess::onFreePort(
      [&](std::uint16_t port) {
        std::ofstream config(dir_.file("sentinel.conf"));
        if (transport.tlsCertFile.empty()) {
          config << "port " << port << "\n";
        } else {
          config << "port 0\ntls-port " << port << "\ntls-cert-file " << transport.tlsCertFile
                 << "\ntls-key-file " << transport.tlsKeyFile
                 << "\ntls-auth-clients no\ntls-replication yes\n";
        }
        config << "bind 127.0.0.1\ndir " << dir_.path().string() << "\nsentinel monitor " << name
               << " 127.0.0.1 " << masterPort << " " << quorum
               << "\nsentinel down-after-milliseconds " << name
               << " 1000\nsentinel failover-timeout " << name << " 5000\nsentinel parallel-syncs "
               << name << " 1\n"
               << moreConfig;
        return std::vector<std::string>{"redis-sentinel", dir_.file("sentinel.conf")};
      },
      dir_.file("sentinel.log"), port_);
}

SentinelServer::~SentinelServer() {
  process_.reset();
}

std::string SentinelServer::command(const std::vector<std::string>& args) const {
  return redisCommand(port_, args);
}

}  // namespace relay::test
