#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace relay::test {
namespace {

std::runtime_error systemFailure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A TCP socket bound to 127.0.0.1:`port` (0: the system picks), without SO_REUSEADDR, so that
// no other socket can bind the port while it is held.
int boundSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw systemFailure("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    throw systemFailure("bind");
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw systemFailure("getsockname");
  }
  return ntohs(addr.sin_port);
}

// The inodes of the sockets listening on `port`, from one of /proc/net/tcp and /proc/net/tcp6.
void listeningInodes(const std::string& table, std::uint16_t port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
  }
}

// Whether `pid` has ended (gone, or a zombie that its parent has not waited for yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z" ||
         text.substr(close + 2, 1) == "X";
}

}  // namespace

RefusedPort::RefusedPort() : fd_(boundSocket(0)), port_(boundPort(fd_)) {}

RefusedPort::~RefusedPort() {
  ::close(fd_);
}

std::string RefusedPort::url(const std::string& pathAndMore) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndMore;
}

bool listensOn(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, inodes);
  listeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9)) > 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::uint16_t> startOnFreePorts(
    std::size_t count, const std::function<pid_t(const std::vector<std::uint16_t>& ports)>& start,
    const std::function<void()>& stop, std::chrono::milliseconds limit) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Free when picked (held together, so they differ); the program may still lose one to
    // another process before it binds it.
    std::vector<int> held;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
      held.push_back(boundSocket(0));
      ports.push_back(boundPort(held.back()));
    }
    for (const int fd : held) ::close(fd);
    const pid_t pid = start(ports);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !ended(pid)) {
      bool all = true;
      for (const auto port : ports) all = all && listensOn(pid, port);
      if (all) return ports;
      std::this_thread::sleep_for(20ms);
    }
    stop();
  }
  throw std::runtime_error("the program did not come to listen on free ports in five attempts");
}

}  // namespace relay::test
