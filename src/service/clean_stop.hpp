// The clean stop: SIGTERM or SIGINT, caught with a signal set on the one io_context.
//
// The first signal stops the front: the listening sockets close (new connections are refused),
// connections waiting for their next request close, and each request under way (a fan-out
// included) runs to its end, its answer closing its connection. Only then, the listeners closed,
// does it log "Stopping on SIGTERM: …" (with the count of requests under way as the signal
// found them) and tell the service manager STOPPING=1. When the last one has ended the relay logs
// "Stopped: …" and stops the io_context with exit status 0.
//
// A second signal, or the end of the grace period, stops the io_context at once with a SEVERE
// record that says how many requests under way were cut. The exit status is then 1 when at least
// one request was cut (a sender lost its answer: the service manager should see a failed stop),
// 0 when none was.
//
// Deliveries that the fan-out stopped waiting for (abandoned ones) are not requests: they are
// ended when the delivery client goes after the io_context stopped; the final record counts them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/stop_front.hpp"

namespace boost::asio {
class io_context;
}

namespace relay {

class CleanStop {
 public:
  // Starts waiting for the signals on `io`; `grace` none means no limit (settings/settings.hpp
  // reads it). STOPPING=1 goes to `notifySocket`, the service manager's socket as read at
  // start-up (empty: none). `front` must outlive this object.
  CleanStop(boost::asio::io_context& io, StopFront& front,
            std::optional<std::chrono::seconds> grace, std::string notifySocket);
  ~CleanStop();
  CleanStop(const CleanStop&) = delete;
  CleanStop& operator=(const CleanStop&) = delete;

  // The process's exit status once the io_context stopped: 0 unless requests were cut.
  int exitStatus() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
