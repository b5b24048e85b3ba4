// notification-send: posts one notification to the relay, prints one row per receiver and ends
// with a status that says how the deliveries went (see send_report.hpp). With --timeout, a relay
// that has not answered in time ends it with kRelayProblem and a line that says so.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "cli/duration.hpp"
#include "client/relay_client.hpp"
#include "client/relay_token.hpp"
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

// Posts the notification; once answered, ends the progress line and the deadline's wait.
asio::awaitable<void> send(RelayClient& client, const SendOptions& options,
                           std::optional<RelayReply>& reply, asio::steady_timer& progress,
                           asio::steady_timer& deadline) {
  auto request = client.postJson(relayRoute(options.relayUrl, "/notify"), notifyBody(options));
  reply = co_await std::move(request);
  progress.cancel();
  deadline.cancel();
}

// Standard input to its end; none when it cannot be read.
std::optional<std::string> readStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed =
      parseSendFlags(argumentsOf(argc, argv), [](const char* name) { return std::getenv(name); });
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) return finish(*exit);
  SendOptions& options = std::get<SendOptions>(parsed);
  std::signal(SIGPIPE, SIG_IGN);
  if (options.bodyFromStdin) {
    auto body = readStandardInput();
    if (!body) {
      return finish(usageFault("notification-send", "--body -: cannot read standard input: " +
                                                        std::string(std::strerror(errno))));
    }
    options.body = std::move(*body);
  }

  std::optional<std::string> token;
  try {
    token = relayToken(options.tokenFile, [](const char* name) { return std::getenv(name); });
  } catch (const TokenSourceError& e) {
    return finish(usageFault("notification-send", e.what()));
  }
  asio::io_context io(1);
  RelayClient client(io, "notification-send/" RELAY_VERSION, {}, std::move(token));
  if (options.deadline) client.addHeader(deadlineHeaderLine(*options.deadline));
  std::optional<RelayReply> reply;
  asio::steady_timer progress(io);
  std::optional<std::string> crash;
  const auto onEnd = [&crash](std::exception_ptr failure) {
    if (failure) crash = failureText(failure);
  };
  asio::steady_timer deadline(io);
  asio::co_spawn(io, send(client, options, reply, progress, deadline), onEnd);
  if (::isatty(STDERR_FILENO)) {
    asio::co_spawn(io, showProgress(progress, SteadyClock::now()), onEnd);
  }
  bool timedOut = false;
  if (options.timeout) {
    deadline.expires_after(*options.timeout);
    deadline.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      timedOut = !reply;
      io.stop();
    });
  }
  io.run();

  if (timedOut) {
    progress.cancel();
    writeStderr(std::string(::isatty(STDERR_FILENO) ? kProgressErase : "") +
                "notification-send: the relay did not answer within " +
                durationFlagText(*options.timeout) + "\n");
    return kRelayProblem;
  }
  if (!reply) {
    writeStderr("notification-send: " + crash.value_or("no answer") + "\n");
    return kRelayProblem;
  }
  const SendReport report = reportOf(*reply, options.json);
  writeStdout(report.out);
  writeStderr(report.err);
  return report.status;
}
