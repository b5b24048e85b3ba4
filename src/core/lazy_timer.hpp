// A deadline timer for deadlines that are set, moved and cleared far more often than they fall
// due (a time limit per delivery, curl's timer). Arming the event loop's timer is a system call
// (timerfd_settime), costly on a virtual machine, so this timer arms it only when a deadline
// falls before the time it is already armed for. A deadline moved later, or cleared, leaves it
// armed: when it goes off early it is armed again for the deadline then set. After clear() it
// stays armed at most `linger` longer, so an event loop with nothing else to do still ends soon.
//
// `due` runs on the io_context, never inline from expireAt() or clear(), once the deadline set
// last has passed; the deadline is cleared before `due` runs, which may set a new one. Not
// thread-safe: use it on the io_context's one thread. Destroying it cancels the wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace relay {

class LazyTimer {
 public:
  using Clock = std::chrono::steady_clock;

  LazyTimer(boost::asio::io_context& io, Clock::duration linger, std::function<void()> due);
  ~LazyTimer();
  LazyTimer(const LazyTimer&) = delete;
  LazyTimer& operator=(const LazyTimer&) = delete;

  // Replaces the deadline.
  void expireAt(Clock::time_point deadline);
  void clear();

  std::optional<Clock::time_point> deadline() const;
  // How often the event loop's timer was armed: what this timer exists to keep low.
  std::size_t arms() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay
