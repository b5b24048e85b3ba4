#include "core/lazy_timer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <utility>

namespace relay {

struct LazyTimer::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& io, Clock::duration linger, std::function<void()> due)
      : timer(io), linger(linger), due(std::move(due)) {}

  void arm(Clock::time_point at);
  void wentOff();

  boost::asio::steady_timer timer;
  Clock::duration linger;
  std::function<void()> due;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> armedAt;  // none while the loop's timer is not armed
  // Tells the completion of the latest arming from those of earlier ones, which re-arming
  // cancels but which may already be queued as expired.
  std::uint64_t generation = 0;
  std::size_t arms = 0;
};

void LazyTimer::State::arm(Clock::time_point at) {
  armedAt = at;
  ++arms;
  const std::uint64_t current = ++generation;
  timer.expires_at(at);
  timer.async_wait([weak = weak_from_this(), current](boost::system::error_code) {
    auto me = weak.lock();
    if (!me || me->generation != current) return;
    me->wentOff();
  });
}

void LazyTimer::State::wentOff() {
  armedAt.reset();
  if (!deadline) return;
  if (Clock::now() < *deadline) {
    arm(*deadline);
    return;
  }
  deadline.reset();
  auto keepAlive = shared_from_this();
  due();
}

LazyTimer::LazyTimer(boost::asio::io_context& io, Clock::duration linger, std::function<void()> due)
    : state_(std::make_shared<State>(io, linger, std::move(due))) {}

LazyTimer::~LazyTimer() {
  state_->timer.cancel();
}

void LazyTimer::expireAt(Clock::time_point deadline) {
  State& s = *state_;
  s.deadline = deadline;
  if (!s.armedAt || deadline < *s.armedAt) s.arm(deadline);
}

void LazyTimer::clear() {
  State& s = *state_;
  s.deadline.reset();
  if (!s.armedAt) return;
  const auto latest = Clock::now() + s.linger;
  if (*s.armedAt > latest) s.arm(latest);
}

std::optional<LazyTimer::Clock::time_point> LazyTimer::deadline() const {
  return state_->deadline;
}

std::size_t LazyTimer::arms() const {
  return state_->arms;
}

}  // namespace relay
