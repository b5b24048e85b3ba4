#include "service/hangup_notice.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <string>

#include "core/log.hpp"

namespace relay {
namespace asio = boost::asio;

struct HangupNotice::Impl {
  explicit Impl(asio::io_context& io) : signals(io, SIGHUP) {}

  void waitForHangup() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      log().info(std::string(kHangupMessage));
      waitForHangup();
    });
  }

  asio::signal_set signals;
};

HangupNotice::HangupNotice(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
  impl_->waitForHangup();
}

HangupNotice::~HangupNotice() = default;

}  // namespace relay
