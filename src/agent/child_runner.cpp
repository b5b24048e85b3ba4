#include "agent/child_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "cli/duration.hpp"
#include "core/log.hpp"

extern char** environ;

namespace relay {

namespace asio = boost::asio;

namespace {

std::string describe(const ChildJob& job) {
  return escapeControlChars(job.argv.front());
}

// This process's environment with the job's variables in place of any of the same name.
std::vector<std::string> environmentFor(const ChildJob& job) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : job.env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : job.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Starts the program; gives its process id, or the errno of the failure.
std::pair<pid_t, int> spawn(const ChildJob& job) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // The listening socket and the relay's connections stay with the receiver.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t ignoredHere;
  sigemptyset(&ignoredHere);
  sigaddset(&ignoredHere, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ignoredHere);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);
  std::vector<std::string> argv = job.argv;
  std::vector<std::string> envp = environmentFor(job);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv.front().c_str(), &actions, &attr, argvPointers.data(),
                              envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return {rc == 0 ? pid : -1, rc};
}

}  // namespace

struct ChildRunner::Impl : std::enable_shared_from_this<Impl> {
  struct Running {
    ChildJob job;
    std::unique_ptr<asio::steady_timer> limit;
  };

  Impl(asio::io_context& io, const Logger& log, ChildLimits limits)
      : io(io), log(log), limits(limits), childSignals(io, SIGCHLD) {}

  void watchSignals();
  void reap();
  void startQueued();
  void start(ChildJob job);
  void killAll();

  asio::io_context& io;
  const Logger& log;
  ChildLimits limits;
  asio::signal_set childSignals;
  std::deque<ChildJob> queue;
  std::map<pid_t, Running> running;
};

void ChildRunner::Impl::watchSignals() {
  childSignals.async_wait([weak = weak_from_this()](boost::system::error_code ec, int) {
    if (ec) return;
    if (auto me = weak.lock()) {
      me->reap();
      me->watchSignals();
    }
  });
}

void ChildRunner::Impl::reap() {
  // One SIGCHLD can stand for several children: ask about each.
  for (auto it = running.begin(); it != running.end();) {
    int status = 0;
    const pid_t r = ::waitpid(it->first, &status, WNOHANG);
    if (r != it->first) {
      ++it;
      continue;
    }
    const std::string name = describe(it->second.job);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      log.logRecord(
          kSevere, "Program " + name + " exited with status " + std::to_string(WEXITSTATUS(status)),
          std::nullopt, std::nullopt);
    } else if (WIFSIGNALED(status) && it->second.limit) {  // not killed for its time
      log.logRecord(kSevere,
                    "Program " + name + " ended by signal " + std::to_string(WTERMSIG(status)),
                    std::nullopt, std::nullopt);
    }
    if (it->second.limit) it->second.limit->cancel();
    it = running.erase(it);
  }
  startQueued();
}

void ChildRunner::Impl::startQueued() {
  while (running.size() < limits.maxRunning && !queue.empty()) {
    ChildJob job = std::move(queue.front());
    queue.pop_front();
    start(std::move(job));
  }
}

void ChildRunner::Impl::start(ChildJob job) {
  const auto spawned = spawn(job);
  const pid_t pid = spawned.first;  // not a structured binding: clang 14 cannot capture those
  if (pid < 0) {
    const int error = spawned.second;
    log.logRecord(kSevere,
                  "Program " + describe(job) + " could not be started: " + std::strerror(error),
                  std::nullopt, std::nullopt);
    return;
  }
  auto timer = std::make_unique<asio::steady_timer>(io, limits.timeLimit);
  timer->async_wait([weak = weak_from_this(), pid](boost::system::error_code ec) {
    if (ec) return;
    auto me = weak.lock();
    if (!me) return;
    auto it = me->running.find(pid);
    if (it == me->running.end()) return;
    // Not reaped yet, so the process group still exists: the id cannot name another one.
    ::kill(-pid, SIGKILL);
    me->log.logRecord(kSevere,
                      "Program " + describe(it->second.job) + " was still running after " +
                          durationFlagText(me->limits.timeLimit) + " and was killed",
                      std::nullopt, std::nullopt);
    it->second.limit.reset();
  });
  running.emplace(pid, Running{std::move(job), std::move(timer)});
}

void ChildRunner::Impl::killAll() {
  queue.clear();
  for (auto& [pid, child] : running) ::kill(-pid, SIGKILL);
  for (auto& [pid, child] : running) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  running.clear();
}

ChildRunner::ChildRunner(asio::io_context& io, const Logger& log, ChildLimits limits)
    : impl_(std::make_shared<Impl>(io, log, limits)) {
  impl_->watchSignals();
}

ChildRunner::~ChildRunner() {
  impl_->killAll();
}

void ChildRunner::run(ChildJob job) {
  if (job.argv.empty()) return;
  if (impl_->running.size() < impl_->limits.maxRunning) {
    impl_->start(std::move(job));
    return;
  }
  if (impl_->queue.size() >= impl_->limits.maxQueued) {
    impl_->log.logRecord(
        kSevere,
        "Program " + describe(job) + " not started: " + std::to_string(impl_->running.size()) +
            " running and " + std::to_string(impl_->queue.size()) + " waiting already",
        std::nullopt, std::nullopt);
    return;
  }
  impl_->queue.push_back(std::move(job));
}

void ChildRunner::stopAll() {
  impl_->killAll();
}

std::size_t ChildRunner::running() const {
  return impl_->running.size();
}

std::size_t ChildRunner::queued() const {
  return impl_->queue.size();
}

bool findsProgram(const std::string& program, const char* searchPath) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  std::string_view rest = searchPath ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace relay
