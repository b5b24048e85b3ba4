#include "agent/child_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include "cli/duration.hpp"
#include "core/log.hpp"
#include "core/output_sink.hpp"

extern char** environ;

namespace relay {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxLineBytes = 4096;

std::string describe(const ChildJob& job) {
  return escapeControlChars(job.argv.front());
}

// " (<label>)", or nothing without a label.
std::string labelSuffix(const ChildJob& job) {
  return job.label.empty() ? "" : " (" + job.label + ")";
}

// This process's environment with the job's variables in place of any of the same name.
std::vector<std::string> environmentFor(
    const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : add) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : add) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// A descriptor closed when the object goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The input's file, written and rewound: its path and an open descriptor (close-on-exec).
struct InputFile {
  std::string path;
  Descriptor fd;
};

// Gives the file, or the errno of the failure.
std::variant<InputFile, int> writeInputFile(const std::string& directory, std::string_view input) {
  std::string pattern = directory + "/notification-receiver-XXXXXX";
  Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (!writeWhole(fd.get(), input) || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    return error;
  }
  return InputFile{std::move(pattern), std::move(fd)};
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
  Descriptor output;      // the read end of the program's standard output and error
  std::string inputPath;  // removed when the program has ended; empty: none
};

// Starts the program.
Spawned spawn(const ChildJob& job, const std::string& inputDirectory) {
  Spawned result;
  std::vector<std::pair<std::string, std::string>> env = job.env;
  std::optional<InputFile> input;
  if (job.input) {
    auto written = writeInputFile(inputDirectory, *job.input);
    if (const int* error = std::get_if<int>(&written)) {
      result.error = *error;
      return result;
    }
    input = std::move(std::get<InputFile>(written));
    if (!job.inputFileVariable.empty()) env.emplace_back(job.inputFileVariable, input->path);
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    result.error = errno;
    if (input) ::unlink(input->path.c_str());
    return result;
  }
  Descriptor readEnd(pipeEnds[0]);
  const Descriptor writeEnd(pipeEnds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, input->fd.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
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
  std::vector<std::string> envp = environmentFor(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv.front().c_str(), &actions, &attr, argvPointers.data(),
                              envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.error = rc;
    if (input) ::unlink(input->path.c_str());
    return result;
  }
  result.pid = pid;
  result.output = std::move(readEnd);
  if (input) result.inputPath = input->path;
  return result;
}

// The children of this process, from /proc.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream in("/proc/" + std::string(name) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string_view rest = std::string_view(stat).substr(close + 4);
    pid_t parent = 0;
    const auto [after, pec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (pec == std::errc() && parent == self) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// Kills `pid` and, when it leads a process group, that group.
void killWithGroup(pid_t pid) {
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

// One run's standard output and error: read until every holder of the pipe closed it, written
// line by line after the run's prefix, up to the run's byte limit.
class OutputReader : public std::enable_shared_from_this<OutputReader> {
 public:
  OutputReader(asio::io_context& io, Descriptor fd, std::string prefix, std::size_t limit)
      : pipe_(io, fd.release()), prefix_(std::move(prefix)), limit_(limit) {}

  void start(std::function<void(const std::shared_ptr<OutputReader>&)> onEnd) {
    onEnd_ = std::move(onEnd);
    read();
  }
  void close() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
  }

 private:
  void read() {
    pipe_.async_read_some(asio::buffer(buffer_),
                          [me = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            me->take(std::string_view(me->buffer_.data(), n));
                            if (!ec) {
                              me->read();
                              return;
                            }
                            me->finish();
                          });
  }

  void take(std::string_view data) {
    while (!data.empty()) {
      const std::size_t room = kMaxLineBytes - partial_.size();
      const std::size_t lineEnd = data.substr(0, room).find('\n');
      if (lineEnd != std::string_view::npos) {
        partial_.append(data.substr(0, lineEnd));
        data.remove_prefix(lineEnd + 1);
        emit(true);
      } else if (data.size() >= room) {
        partial_.append(data.substr(0, room));
        data.remove_prefix(room);
        emit(false);
      } else {
        partial_.append(data);
        data = {};
      }
    }
  }

  // Writes the line held (and its line break, which counts) within the limit.
  void emit(bool withBreak) {
    const std::size_t bytes = partial_.size() + (withBreak ? 1 : 0);
    const std::size_t room = limit_ - written_;
    if (bytes <= room) {
      written_ += bytes;
      if (!partial_.empty() || withBreak) write(partial_);
    } else {
      if (room > 0) write(partial_.substr(0, room));
      written_ = limit_;
      leftOut_ += bytes - room;
    }
    partial_.clear();
  }

  void write(std::string_view line) {
    writeOutput(OutputStream::kStderr, prefix_ + escapeControlChars(line) + "\n");
  }

  void finish() {
    if (!partial_.empty()) emit(false);
    if (leftOut_ > 0) {
      writeOutput(OutputStream::kStderr, prefix_ + "[" + std::to_string(leftOut_) +
                                             " more bytes of output left out: " +
                                             std::to_string(limit_) + " bytes per run]\n");
    }
    close();
    if (onEnd_) std::exchange(onEnd_, nullptr)(shared_from_this());
  }

  asio::posix::stream_descriptor pipe_;
  std::string prefix_;
  std::size_t limit_;
  std::size_t written_ = 0;
  std::size_t leftOut_ = 0;
  std::string partial_;
  std::array<char, 4096> buffer_{};
  std::function<void(const std::shared_ptr<OutputReader>&)> onEnd_;
};

struct ChildRunner::Impl : std::enable_shared_from_this<Impl> {
  struct Running {
    ChildJob job;
    std::unique_ptr<asio::steady_timer> limit;
    std::string inputPath;
  };

  Impl(asio::io_context& io, const Logger& log, ChildLimits limits)
      : io(io), log(log), limits(std::move(limits)), childSignals(io, SIGCHLD) {}

  void watchSignals();
  void reap();
  void ended(pid_t pid, int status);
  void endLeftBehind();
  void startQueued();
  void start(ChildJob job);
  void killAll();

  asio::io_context& io;
  const Logger& log;
  ChildLimits limits;
  asio::signal_set childSignals;
  std::deque<ChildJob> queue;
  std::map<pid_t, Running> running;
  std::set<std::shared_ptr<OutputReader>> readers;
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
  // One SIGCHLD can stand for several children: reap until none has ended.
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, so its process group id cannot be taken by another
    // process while what is left of the group is killed.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
    const pid_t pid = info.si_pid;
    if (running.contains(pid)) ::kill(-pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) break;
    ended(pid, status);
  }
  endLeftBehind();
  startQueued();
}

// After a child was reaped: a program's end is logged when it failed; a process left behind by
// a program needs nothing more.
void ChildRunner::Impl::ended(pid_t pid, int status) {
  const auto it = running.find(pid);
  if (it == running.end()) return;
  const std::string name = describe(it->second.job);
  const std::string suffix = labelSuffix(it->second.job);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    log.logRecord(
        kSevere,
        "Program " + name + " exited with status " + std::to_string(WEXITSTATUS(status)) + suffix,
        std::nullopt, std::nullopt);
  } else if (WIFSIGNALED(status) && it->second.limit) {  // not killed for its time
    log.logRecord(
        kSevere,
        "Program " + name + " ended by signal " + std::to_string(WTERMSIG(status)) + suffix,
        std::nullopt, std::nullopt);
  }
  if (it->second.limit) it->second.limit->cancel();
  if (!it->second.inputPath.empty()) ::unlink(it->second.inputPath.c_str());
  running.erase(it);
}

// Every child that is not a running program was left behind by one (this process is their
// subreaper): each is killed with its group, and reaped when its SIGCHLD comes.
void ChildRunner::Impl::endLeftBehind() {
  for (const pid_t pid : childrenOfThisProcess()) {
    if (!running.contains(pid)) killWithGroup(pid);
  }
}

void ChildRunner::Impl::startQueued() {
  while (running.size() < limits.maxRunning && !queue.empty()) {
    ChildJob job = std::move(queue.front());
    queue.pop_front();
    start(std::move(job));
  }
}

void ChildRunner::Impl::start(ChildJob job) {
  Spawned spawned = spawn(job, limits.inputDirectory);
  const pid_t pid = spawned.pid;
  if (pid < 0) {
    log.logRecord(kSevere,
                  "Program " + describe(job) +
                      " could not be started: " + std::strerror(spawned.error) + labelSuffix(job),
                  std::nullopt, std::nullopt);
    return;
  }
  auto reader = std::make_shared<OutputReader>(io, std::move(spawned.output),
                                               describe(job) + labelSuffix(job) + ": ",
                                               limits.maxOutputBytes);
  readers.insert(reader);
  reader->start([weak = weak_from_this()](const std::shared_ptr<OutputReader>& done) {
    if (auto me = weak.lock()) me->readers.erase(done);
  });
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
                          durationFlagText(me->limits.timeLimit) + " and was killed" +
                          labelSuffix(it->second.job),
                      std::nullopt, std::nullopt);
    it->second.limit.reset();
  });
  running.emplace(pid, Running{std::move(job), std::move(timer), std::move(spawned.inputPath)});
}

void ChildRunner::Impl::killAll() {
  queue.clear();
  for (auto& [pid, child] : running) ::kill(-pid, SIGKILL);
  // Every child, programs and what they left behind, until none is left; a killed process's own
  // children come to this process and are killed in the next round.
  for (;;) {
    endLeftBehind();
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (running.contains(pid)) {
      ::kill(-pid, SIGKILL);
      if (!running.at(pid).inputPath.empty()) ::unlink(running.at(pid).inputPath.c_str());
      running.erase(pid);
    }
  }
  running.clear();
  for (const auto& reader : readers) reader->close();
  readers.clear();
}

ChildRunner::ChildRunner(asio::io_context& io, const Logger& log, ChildLimits limits)
    : impl_(std::make_shared<Impl>(io, log, std::move(limits))) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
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
    impl_->log.logRecord(kSevere,
                         "Program " + describe(job) +
                             " not started: " + std::to_string(impl_->running.size()) +
                             " running and " + std::to_string(impl_->queue.size()) +
                             " waiting already" + labelSuffix(job),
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
