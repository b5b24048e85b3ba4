// SIGHUP, which operators send out of habit to make a service reload, caught with a signal set on
// the one io_context. The relay reads its settings only at start, so a hangup changes nothing: each
// one logs an INFO record that says so and how to apply new settings, and the relay goes on
// serving. Without this the default action would end the process, and a service manager counts a
// death by SIGHUP as a clean end, so it would not start the relay again.
#pragma once

#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace relay {

// The record's message.
inline constexpr std::string_view kHangupMessage =
    "Received SIGHUP: settings are read only at start and nothing was reloaded; restart the relay "
    "to apply changed settings (systemctl restart notification-relay)";

class HangupNotice {
 public:
  // Starts waiting for SIGHUP on `io`, until the io_context stops.
  explicit HangupNotice(boost::asio::io_context& io);
  ~HangupNotice();
  HangupNotice(const HangupNotice&) = delete;
  HangupNotice& operator=(const HangupNotice&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
