#include "support/scripted_receiver.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace relay::test {
namespace {

constexpr std::chrono::milliseconds kReadLimit{5000};

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Waits for `fd` to become readable; false after `limit`.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

int loopbackListener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd, 16) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ReceiverConnection::~ReceiverConnection() {
  close();
}

std::optional<ReceivedRequest> ReceiverConnection::readRequest() {
  auto fill = [this] {
    if (fd_ < 0 || !readable(fd_, kReadLimit)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  ReceivedRequest request;
  std::string_view head(pending_.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  request.requestLine = std::string(head.substr(0, lineEnd));
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers[lower(line.substr(0, colon))] = std::string(value);
  }
  std::size_t bodyLength = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    bodyLength = std::stoul(it->second);
  }
  std::size_t total = headEnd + 4 + bodyLength;
  while (pending_.size() < total) {
    if (!fill()) return std::nullopt;
  }
  request.raw = pending_.substr(0, total);
  request.body = pending_.substr(headEnd + 4, bodyLength);
  pending_.erase(0, total);
  return request;
}

void ReceiverConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ReceiverConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReceiverConnection::reset() {
  if (fd_ < 0) return;
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

bool ReceiverConnection::waitForPeerClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd_, left)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

ScriptedReceiver::ScriptedReceiver(Script script) : script_(std::move(script)) {
  listener_ = loopbackListener(port_);
  thread_ = std::thread([this] { run(); });
}

ScriptedReceiver::~ScriptedReceiver() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ScriptedReceiver::url(std::string_view pathAndMore) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndMore);
}

bool ScriptedReceiver::waitFinished(int count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (finished_ < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ScriptedReceiver::run() {
  while (!stop_) {
    if (!readable(listener_, std::chrono::milliseconds(20))) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    {
      ReceiverConnection connection(fd);
      script_(connection);
      if (connection.isOpen() && connection.waitForPeerClose(kReadLimit)) ++closedByClient_;
    }
    ++finished_;
  }
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

std::string answerBytes(int status, const std::vector<std::string>& headerLines,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& line : headerLines) out += line + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) fail("opendir");
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace relay::test
