// The HTTP front's side of a clean stop.
//
// Listeners and connections enrol a hook that runs once when the stop begins: a listener closes
// its socket (new connections are refused), a connection that waits for its next request closes.
// A request is under way from the moment its head was read until its answer was written; once
// the stop has begun, its answer closes the connection, and when the last request under way
// ends, the `settled` callback given to `stop` runs (once, inside that request's end, so callers
// post what must run after the connection closed).
//
// Single-threaded: everything runs on the one event loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace relay {

class StopFront {
 public:
  using Hook = std::function<void()>;

  // Undoes one enrolment when it goes; movable, not copyable.
  class Enrolment {
   public:
    Enrolment() = default;
    Enrolment(StopFront* front, std::uint64_t id) : front_(front), id_(id) {}
    Enrolment(Enrolment&& other) noexcept;
    Enrolment& operator=(Enrolment&& other) noexcept;
    ~Enrolment();

   private:
    StopFront* front_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Marks one request under way until it goes.
  class Request {
   public:
    explicit Request(StopFront* front);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

   private:
    StopFront* front_;
  };

  StopFront() = default;
  StopFront(const StopFront&) = delete;
  StopFront& operator=(const StopFront&) = delete;

  // `onStop` runs when the stop begins; at once when it has already begun.
  [[nodiscard]] Enrolment enrol(Hook onStop);

  [[nodiscard]] Request requestStarted() { return Request(this); }
  std::size_t requestsUnderWay() const { return underWay_; }
  bool stopping() const { return stopping_; }

  // Begins the stop: runs every enrolled hook, then `settled` once no request is under way (at
  // once when none is). Later calls do nothing.
  void stop(Hook settled);

  // Gives up the wait begun by `stop`: `settled` will not run, even when the requests still
  // under way end later (as they do when a cut process tears its connections down).
  void abandon() { settled_ = nullptr; }

 private:
  void requestEnded();

  std::map<std::uint64_t, Hook> hooks_;
  std::uint64_t nextId_ = 1;
  std::size_t underWay_ = 0;
  bool stopping_ = false;
  Hook settled_;
};

}  // namespace relay
