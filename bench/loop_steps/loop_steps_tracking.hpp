// The longest steps of the event loop, for the benchmarks: Boost.Asio's custom handler tracking
// (BOOST_ASIO_CUSTOM_HANDLER_TRACKING names this header), built only with -DRELAY_LOOP_STEPS=ON.
// The release build and the package never include it.
//
// A step is one outermost handler invocation on a thread: from the moment the scheduler takes the
// handler until the handler and its completion are gone (what it runs inline, a resumed coroutine
// up to its next wait, and the destructors of what it let go, included). Each step is timed in the
// thread's CPU time (clock_gettime(CLOCK_THREAD_CPUTIME_ID), user and system: the time the relay
// itself spent, which other processes on the machine barely move) and in wall time. A step is named
// by what created its handler: Asio's object and operation ("socket async_receive", "io_context
// post") and the handler's type.
//
// With LOOP_STEPS_FILE=<path> in the environment it writes there:
//   step <start, Unix seconds> <cpu ms> <wall ms> <thread> <object> <operation> <handler type>
//     for every step of at least LOOP_STEPS_MIN_MS (default 2) of CPU, as it ends;
//   sample <frame>... after such a step's line, one line per sample: where the step was after
//     every LOOP_STEPS_SAMPLE_MS of its CPU time (0, the default: no samples), as
//     "<object file>+0x<offset>" frames, innermost first (bench/loop_steps.py names them);
//   steps <count> <cpu ms in all>, and longest <rank> <cpu ms> <wall ms> <start> <thread>
//     <object> <operation> <handler type> for the 16 longest steps, when the process ends (or
//     at Report::finish).
// Without LOOP_STEPS_FILE it only counts. The samples come from a timer on the thread's CPU clock
// whose signal (SIGPROF) takes a backtrace; it is armed only during a step.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>

namespace loop_steps {

// What created a handler; every tracked handler (an Asio operation) derives from it.
// Its members' names are unusual so that they hide nothing of the classes derived from it.
struct Tracked {
  const char* loopStepsObject = nullptr;
  const char* loopStepsOperation = nullptr;
  const char* loopStepsHandlerType = nullptr;  // mangled
};

struct Step {
  double cpuMs = 0;
  double wallMs = 0;
  double startedAt = 0;  // Unix seconds
  long thread = 0;
  const char* object = nullptr;
  const char* operation = nullptr;
  const char* handlerType = nullptr;
};

inline double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline std::string demangled(const char* mangled) {
  if (mangled == nullptr) return "-";
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && text != nullptr ? text : mangled;
  std::free(text);
  for (char& c : name) {
    if (c == '\n') c = ' ';
  }
  return name;
}

constexpr int kFramesPerSample = 40;
constexpr int kSamplesPerStep = 8;

// Per thread: the nesting of invocations, the step under way, its samples.
struct ThreadState {
  int depth = 0;
  bool invoked = false;
  double cpuStart = 0;
  double wallStart = 0;
  double realStart = 0;
  const Tracked* first = nullptr;
  Tracked named;
  bool timerMade = false;
  timer_t timer{};
  volatile sig_atomic_t samples = 0;
  void* frames[kSamplesPerStep][kFramesPerSample] = {};
  int frameCounts[kSamplesPerStep] = {};
};

inline thread_local ThreadState thread;

class Report {
 public:
  Report() {
    if (const char* path = std::getenv("LOOP_STEPS_FILE"); path != nullptr && *path != '\0') {
      out_ = std::fopen(path, "w");
    }
    if (const char* ms = std::getenv("LOOP_STEPS_MIN_MS")) minMs_ = std::atof(ms);
    if (const char* ms = std::getenv("LOOP_STEPS_SAMPLE_MS")) sampleMs_ = std::atof(ms);
    if (sampleMs_ > 0 && out_ != nullptr) {
      void* warm[2];
      backtrace(warm, 2);  // loads the unwinder now, not in the signal handler
      struct sigaction action {};
      action.sa_sigaction = &Report::onSample;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(SIGPROF, &action, nullptr);
    } else {
      sampleMs_ = 0;
    }
  }
  ~Report() { finish(); }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Writes the totals and the longest steps and closes the file (at the end of the process, or
  // earlier for a check); what comes after is only counted.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_ == nullptr) return;
    std::fprintf(out_, "steps %llu %.3f\n", static_cast<unsigned long long>(count_), cpuMsInAll_);
    for (std::size_t i = 0; i < kept_; ++i) {
      const Step& s = longest_[i];
      std::fprintf(out_, "longest %zu %.3f %.3f %.6f %ld %s %s %s\n", i + 1, s.cpuMs, s.wallMs,
                   s.startedAt, s.thread, s.object ? s.object : "-",
                   s.operation ? s.operation : "-", demangled(s.handlerType).c_str());
    }
    std::fclose(out_);
    out_ = nullptr;
  }

  double sampleMs() const { return sampleMs_; }

  void ended(const Step& step, ThreadState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cpuMsInAll_ += step.cpuMs;
    if (step.cpuMs < minMs_) return;
    keep(step);
    if (out_ == nullptr) return;
    std::fprintf(out_, "step %.6f %.3f %.3f %ld %s %s %s\n", step.startedAt, step.cpuMs,
                 step.wallMs, step.thread, step.object ? step.object : "-",
                 step.operation ? step.operation : "-", demangled(step.handlerType).c_str());
    const int samples = std::min<int>(static_cast<int>(state.samples), kSamplesPerStep);
    for (int i = 0; i < samples; ++i) {
      std::fputs("sample", out_);
      for (int f = 0; f < state.frameCounts[i]; ++f) {
        Dl_info info{};
        void* at = state.frames[i][f];
        if (dladdr(at, &info) != 0 && info.dli_fname != nullptr) {
          std::fprintf(out_, " %s+0x%lx", info.dli_fname,
                       static_cast<unsigned long>(static_cast<char*>(at) -
                                                  static_cast<char*>(info.dli_fbase)));
        } else {
          std::fprintf(out_, " ?+%p", at);
        }
      }
      std::fputc('\n', out_);
    }
    std::fflush(out_);
  }

 private:
  static void onSample(int, siginfo_t*, void*) {
    ThreadState& state = thread;
    const int n = state.samples;
    if (state.depth == 0 || n >= kSamplesPerStep) return;
    state.frameCounts[n] = backtrace(state.frames[n], kFramesPerSample);
    state.samples = n + 1;
  }

  void keep(const Step& step) {
    if (kept_ == longest_.size() && step.cpuMs <= longest_[kept_ - 1].cpuMs) return;
    std::size_t at = kept_ < longest_.size() ? kept_++ : kept_ - 1;
    for (; at > 0 && longest_[at - 1].cpuMs < step.cpuMs; --at) longest_[at] = longest_[at - 1];
    longest_[at] = step;
  }

  std::mutex mutex_;
  std::FILE* out_ = nullptr;
  double minMs_ = 2;
  double sampleMs_ = 0;
  std::uint64_t count_ = 0;
  double cpuMsInAll_ = 0;
  std::array<Step, 16> longest_{};
  std::size_t kept_ = 0;
};

inline Report report;

inline void armSampler(ThreadState& state, bool on) {
  const double ms = report.sampleMs();
  if (ms <= 0) return;
  if (!state.timerMade) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGPROF;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &state.timer) != 0) return;
    state.timerMade = true;
  }
  itimerspec every{};
  if (on) {
    const auto ns = static_cast<long>(ms * 1e6);
    every.it_value = {ns / 1'000'000'000, ns % 1'000'000'000};
    every.it_interval = every.it_value;
  }
  timer_settime(state.timer, 0, &every, nullptr);
}

template <class Context, class Handler, class Object, class Native>
void creation(Context&, Handler& handler, const char* object, const Object&, const Native&,
              const char* operation) {
  Tracked& tracked = handler;
  tracked.loopStepsObject = object;
  tracked.loopStepsOperation = operation;
  tracked.loopStepsHandlerType = typeid(Handler).name();
}

// Lives as long as a handler's completion: the outermost one on a thread is a step.
class Completion {
 public:
  explicit Completion(const Tracked& handler) : outermost_(thread.depth++ == 0) {
    if (!outermost_) return;
    ThreadState& state = thread;
    state.invoked = false;
    state.named = handler;  // the operation is freed before the handler runs
    state.samples = 0;
    state.cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
    state.wallStart = seconds(CLOCK_MONOTONIC);
    state.realStart = seconds(CLOCK_REALTIME);
    armSampler(state, true);
  }
  ~Completion() {
    ThreadState& state = thread;
    --state.depth;
    if (!outermost_) return;
    armSampler(state, false);
    if (!state.invoked) return;  // destroyed without being run: not a step of the loop
    Step step;
    step.cpuMs = (seconds(CLOCK_THREAD_CPUTIME_ID) - state.cpuStart) * 1e3;
    step.wallMs = (seconds(CLOCK_MONOTONIC) - state.wallStart) * 1e3;
    step.startedAt = state.realStart;
    step.thread = static_cast<long>(syscall(SYS_gettid));
    step.object = state.named.loopStepsObject;
    step.operation = state.named.loopStepsOperation;
    step.handlerType = state.named.loopStepsHandlerType;
    report.ended(step, state);
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  template <class... Args>
  void invocationBegin(const Args&...) {
    if (outermost_) thread.invoked = true;
  }
  void invocationEnd() {}

 private:
  bool outermost_;
};

}  // namespace loop_steps

#define BOOST_ASIO_INHERIT_TRACKED_HANDLER : public ::loop_steps::Tracked
#define BOOST_ASIO_ALSO_INHERIT_TRACKED_HANDLER , public ::loop_steps::Tracked
#define BOOST_ASIO_HANDLER_TRACKING_INIT (void)0
#define BOOST_ASIO_HANDLER_LOCATION(args) (void)0
#define BOOST_ASIO_HANDLER_CREATION(args) ::loop_steps::creation args
#define BOOST_ASIO_HANDLER_COMPLETION(args) ::loop_steps::Completion tracked_completion args
#define BOOST_ASIO_HANDLER_INVOCATION_BEGIN(args) tracked_completion.invocationBegin args
#define BOOST_ASIO_HANDLER_INVOCATION_END tracked_completion.invocationEnd()
#define BOOST_ASIO_HANDLER_OPERATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_READ_EVENT 1
#define BOOST_ASIO_HANDLER_REACTOR_WRITE_EVENT 2
#define BOOST_ASIO_HANDLER_REACTOR_ERROR_EVENT 4
#define BOOST_ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
