#include "e2e/relay_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace relay::e2e {
namespace {

std::runtime_error systemFailure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// This process's environment without VRX_ variables, then `extra`.
std::vector<std::string> childEnvironment(const Environment& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("VRX_")) continue;
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      replaced = replaced || entry.starts_with(name + "=");
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// "DEVICE:INODE" of descriptor `fd`.
std::string streamId(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw systemFailure("fstat");
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int listeningSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As the relay does: connections of earlier relays in TIME_WAIT do not block the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Environment anyPort() {
  return {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}};
}

RelayProcess::RelayProcess(Environment env, std::vector<std::string> args)
    : RelayProcess(RELAY_BINARY, std::move(args), std::move(env)) {}

RelayProcess::RelayProcess(std::string binary, std::vector<std::string> args, Environment env) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw systemFailure("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw systemFailure("pipe");
  }
  for (auto& [name, value] : env) {
    if (value == kStdoutStreamId) value = streamId(outPipe[1]);
    if (value == kStderrStreamId) value = streamId(errPipe[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argvPointers.data(),
                               envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  }
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  out_.reader = std::thread([this] { readLoop(out_); });
  err_.reader = std::thread([this] { readLoop(err_); });
}

RelayProcess::~RelayProcess() {
  // SIGTERM and SIGINT stop the relay with an exit status of its own: ending by a signal that the
  // test did not send is a crash.
  if (pid_ > 0 && !running() && *exitStatus_ >= 128 && !killedByTest_) {
    ADD_FAILURE() << "the relay ended by signal " << *exitStatus_ - 128 << "\nstderr:\n"
                  << stderrText();
  }
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) ::close(s->fd);
  }
  const std::string err = stderrText();
  for (const char* sign : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    if (err.find(sign) != std::string::npos) {
      ADD_FAILURE() << "the relay's standard error holds a sanitizer report:\n" << err;
      break;
    }
  }
}

void RelayProcess::killWith(int sig) {
  killedByTest_ = true;
  ::kill(pid_, sig);
  waitForExit();
}

std::unique_ptr<RelayProcess> RelayProcess::listening(Environment env,
                                                      std::vector<std::string> args,
                                                      std::chrono::milliseconds timeout) {
  auto relay = std::make_unique<RelayProcess>(std::move(env), std::move(args));
  if (!relay->waitForListening(timeout)) {
    throw std::runtime_error("the relay did not start listening\nstdout:\n" + relay->stdoutText() +
                             "\nstderr:\n" + relay->stderrText());
  }
  return relay;
}

void RelayProcess::readLoop(Stream& stream) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stream.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      return;
    }
    stream.text.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

bool RelayProcess::waitFor(const Stream& stream, std::string_view text,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout,
                    [&] { return stream.text.find(text) != std::string::npos || stream.closed; });
  return stream.text.find(text) != std::string::npos;
}

std::optional<std::uint16_t> RelayProcess::waitForListening(std::chrono::milliseconds timeout) {
  // With the journal's priority prefix when standard output goes to a journal stream.
  static const std::regex kListening(
      R"((^|\n)(<6>)?\d{4}-\d\d-\d\dT[^ ]+ INFO [^\n]*: Proxy listening on )"
      R"(http://([0-9.]+|\[[0-9a-f:.]+\]):(\d+)\n)");
  std::unique_lock lock(mutex_);
  std::smatch m;
  changed_.wait_for(lock, timeout,
                    [&] { return std::regex_search(out_.text, m, kListening) || out_.closed; });
  if (!std::regex_search(out_.text, m, kListening)) return std::nullopt;
  port_ = static_cast<std::uint16_t>(std::stoul(m[4]));
  return port_;
}

bool RelayProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(out_, text, timeout);
}

bool RelayProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(err_, text, timeout);
}

std::string RelayProcess::stdoutText() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string RelayProcess::stderrText() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

std::vector<std::string> RelayProcess::stdoutLines() const {
  const std::string text = stdoutText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<int> RelayProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitStatus_ = decodeStatus(status);
      // The pipes close with the process; let the readers take what is left.
      for (Stream* s : {&out_, &err_}) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return s->closed; });
      }
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool RelayProcess::running() {
  return !waitForExit(0ms).has_value();
}

bool canListenOn(std::uint16_t port) {
  const int fd = listeningSocket(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int openDescriptorsOf(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

int settledDescriptors(pid_t pid) {
  int last = openDescriptorsOf(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int now = openDescriptorsOf(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace relay::e2e
