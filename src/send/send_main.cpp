// notification-send: posts one notification to the relay, prints one row per receiver and ends
// with a status that says how the deliveries went (see send_report.hpp).
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <optional>

#include "client/relay_client.hpp"
#include "client/relay_url.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "send/progress_line.hpp"
#include "send/send_flags.hpp"
#include "send/send_report.hpp"

namespace {

namespace asio = boost::asio;
using namespace relay;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProgressStep{200};

// Rewrites the progress line until the timer is cancelled.
asio::awaitable<void> showProgress(asio::steady_timer& timer, SteadyClock::time_point started) {
  bool shown = false;
  for (;;) {
    timer.expires_after(kProgressStep);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    writeStderr(progressText(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started)));
    shown = true;
  }
  if (shown) writeStderr(kProgressErase);
}

asio::awaitable<void> send(RelayClient& client, const SendOptions& options,
                           std::optional<RelayReply>& reply, asio::steady_timer& progress) {
  auto request = client.postJson(relayRoute(options.relayUrl, "/notify"), notifyBody(options));
  reply = co_await std::move(request);
  progress.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseSendFlags(argumentsOf(argc, argv));
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) return finish(*exit);
  const SendOptions& options = std::get<SendOptions>(parsed);
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  RelayClient client(io, "notification-send/" RELAY_VERSION);
  std::optional<RelayReply> reply;
  asio::steady_timer progress(io);
  std::optional<std::string> crash;
  const auto onEnd = [&crash](std::exception_ptr failure) {
    if (failure) crash = failureText(failure);
  };
  asio::co_spawn(io, send(client, options, reply, progress), onEnd);
  if (::isatty(STDERR_FILENO)) {
    asio::co_spawn(io, showProgress(progress, SteadyClock::now()), onEnd);
  }
  io.run();

  if (!reply) {
    writeStderr("notification-send: " + crash.value_or("no answer") + "\n");
    return kRelayProblem;
  }
  const SendReport report = reportOf(*reply, options.json);
  writeStdout(report.out);
  writeStderr(report.err);
  return report.status;
}
