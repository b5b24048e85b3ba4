// The steps instrument's own check (built with -DRELAY_LOOP_STEPS=ON only): an event loop runs a
// handler that spins for 30 ms of CPU, one that sleeps 40 ms (wall time, almost no CPU), one that
// spins 30 ms inside a handler it dispatches inline (one step, not two), and many short ones. Then
// it reads the file the instrument wrote and fails unless the long spins are the only steps of
// 20 ms or more, each counted once, with about their CPU time, the sleeper not among them.
//
// Usage: LOOP_STEPS_FILE=<path> loop_steps_check <path>   (bench/loop_steps.sh runs it)
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void spin(std::chrono::milliseconds cpu) {
  timespec start{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    const auto spent = std::chrono::seconds(now.tv_sec - start.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec);
    if (spent >= cpu) return;
  }
}

struct Step {
  double cpu = 0;
  double wall = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: LOOP_STEPS_FILE=<path> loop_steps_check <path>\n");
    return 2;
  }
  {
    boost::asio::io_context io;
    boost::asio::post(io, [] { spin(std::chrono::milliseconds(30)); });
    boost::asio::post(io, [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
    boost::asio::post(
        io, [&io] { boost::asio::dispatch(io, [] { spin(std::chrono::milliseconds(30)); }); });
    for (int i = 0; i < 1000; ++i) boost::asio::post(io, [] {});
    io.run();
  }
  loop_steps::report.finish();

  std::ifstream in(argv[1]);
  std::vector<Step> long_;
  std::string line;
  bool counted = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "step") {
      double at = 0;
      Step step;
      words >> at >> step.cpu >> step.wall;
      if (step.cpu >= 20) long_.push_back(step);
    } else if (kind == "steps") {
      unsigned long long count = 0;
      words >> count;
      counted = count >= 1003;
    }
  }
  bool ok = counted && long_.size() == 2;
  for (const Step& s : long_) ok = ok && s.cpu >= 29 && s.cpu < 45 && s.wall >= s.cpu * 0.9;
  std::printf("loop steps check: %zu steps of 20 ms or more (want 2, about 30 ms of CPU each)%s\n",
              long_.size(), ok ? "" : ": FAILED");
  return ok ? 0 : 1;
}
