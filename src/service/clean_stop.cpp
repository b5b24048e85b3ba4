#include "service/clean_stop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "service/service_manager.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string requestsText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " request" : " requests");
}

std::string graceText(std::optional<std::chrono::seconds> grace) {
  if (!grace) return "with no time limit";
  return "up to " + std::to_string(grace->count()) + " s";
}

std::string abandonedText() {
  const std::int64_t abandoned = metrics().abandonedRunning;
  if (abandoned <= 0) return "";
  return "; " + std::to_string(abandoned) +
         (abandoned == 1 ? " abandoned delivery is" : " abandoned deliveries are") + " ended";
}

}  // namespace

struct CleanStop::Impl {
  Impl(asio::io_context& io, StopFront& front, std::optional<std::chrono::seconds> grace,
       std::string notifySocket)
      : io(io),
        front(front),
        grace(grace),
        notifySocket(std::move(notifySocket)),
        signals(io, SIGTERM, SIGINT),
        timer(io) {}

  void waitForSignal();
  void onSignal(int signal);
  void finish();
  void cut(const std::string& reason);
  void end();

  asio::io_context& io;
  StopFront& front;
  std::optional<std::chrono::seconds> grace;
  std::string notifySocket;
  asio::signal_set signals;
  asio::steady_timer timer;
  bool stopping = false;
  bool ended = false;
  int status = 0;
};

void CleanStop::Impl::waitForSignal() {
  signals.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (!ec) onSignal(signal);
  });
}

void CleanStop::Impl::onSignal(int signal) {
  if (stopping) {
    cut("on a second signal (" + signalName(signal) + ")");
    return;
  }
  stopping = true;
  waitForSignal();
  // Counted before the stop begins, closed before the record says so: whoever reads
  // "accepting no new connections" finds new connections refused.
  const std::size_t underWay = front.requestsUnderWay();
  front.stop([this] { asio::post(io, [this] { finish(); }); });
  const std::string status = "Stopping on " + signalName(signal) +
                             ": accepting no new connections; waiting " + graceText(grace) +
                             " for " + requestsText(underWay) + " under way";
  log().info(status);
  notifyStopping(notifySocket, status);
  if (!grace || ended) return;
  if (*grace == std::chrono::seconds::zero()) {
    if (front.requestsUnderWay() > 0) cut("with no grace period");
    return;
  }
  timer.expires_after(*grace);
  timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) cut("at the end of the " + std::to_string(this->grace->count()) + " s grace period");
  });
}

void CleanStop::Impl::finish() {
  if (ended) return;
  log().info("Stopped: every request under way has finished" + abandonedText());
  end();
}

void CleanStop::Impl::cut(const std::string& reason) {
  if (ended) return;
  const std::size_t underWay = front.requestsUnderWay();
  const std::string message = "Stopped " + reason + ": " + requestsText(underWay) + " under way " +
                              (underWay == 1 ? "was" : "were") + " cut" + abandonedText();
  if (underWay > 0) {
    log().logRecord(kSevere, message, std::nullopt, std::nullopt);
    status = 1;
  } else {
    log().info(message);
  }
  end();
}

void CleanStop::Impl::end() {
  ended = true;
  front.abandon();
  timer.cancel();
  signals.cancel();
  io.stop();
}

CleanStop::CleanStop(asio::io_context& io, StopFront& front,
                     std::optional<std::chrono::seconds> grace, std::string notifySocket)
    : impl_(std::make_unique<Impl>(io, front, grace, std::move(notifySocket))) {
  impl_->waitForSignal();
}

CleanStop::~CleanStop() = default;

int CleanStop::exitStatus() const {
  return impl_->status;
}

}  // namespace relay
