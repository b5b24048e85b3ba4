// notification-receiver: registers with a relay, keeps the registration fresh, and shows each
// notification the relay forwards (console line or JSON line, an --exec program, notify-send).
// One event loop; SIGTERM and SIGINT stop it cleanly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/child_runner.hpp"
#include "agent/exposure_warning.hpp"
#include "agent/notification.hpp"
#include "agent/receive_route.hpp"
#include "agent/receiver_flags.hpp"
#include "agent/receiver_log.hpp"
#include "agent/registration.hpp"
#include "agent/signature_check.hpp"
#include "client/relay_client.hpp"
#include "client/relay_token.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/output_sink.hpp"
#include "http/server.hpp"
#include "signing/signing_secrets.hpp"

namespace {

using namespace relay;

struct Shower {
  const ReceiverOptions& options;
  ChildRunner& children;
  bool desktop;

  void operator()(Notification n) const {
    writeStdout((options.json ? n.json : readableLine(n, wallClockNow())) + "\n");
    if (!options.exec.empty()) children.run(ChildJob{options.exec, execEnvironment(n)});
    if (desktop) children.run(ChildJob{desktopCommand(n), {}});
  }
};

// The signature check of --secret-file, else of the file that NOTIFY_SECRET_FILE names (when
// set and not empty); none without either. A file that cannot be used ends the start: the text
// names the file and the reason, never a secret.
std::variant<std::shared_ptr<SignatureCheck>, EarlyExit> signatureCheck(
    const ReceiverOptions& options) {
  std::string source = "--secret-file";
  std::optional<std::string> path = options.secretFile;
  if (!path) {
    const char* named = std::getenv("NOTIFY_SECRET_FILE");
    if (named == nullptr || *named == '\0') return std::shared_ptr<SignatureCheck>();
    source = "NOTIFY_SECRET_FILE";
    path = named;
  }
  try {
    return std::make_shared<SignatureCheck>(SigningSecrets::readFile(*path));
  } catch (const SigningSecretsError& e) {
    return usageFault("notification-receiver", source + " " + *path + ": " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseReceiverFlags(argumentsOf(argc, argv));
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) return finish(*exit);
  const ReceiverOptions& options = std::get<ReceiverOptions>(parsed);
  std::optional<std::string> token;
  try {
    token = relayToken(options.tokenFile, [](const char* name) { return std::getenv(name); });
  } catch (const TokenSourceError& e) {
    return finish(usageFault("notification-receiver", e.what()));
  }
  auto checked = signatureCheck(options);
  if (const auto* exit = std::get_if<EarlyExit>(&checked)) return finish(*exit);
  const auto signatures = std::get<std::shared_ptr<SignatureCheck>>(checked);

  std::signal(SIGPIPE, SIG_IGN);
  setRootThreshold(kInfo);
  useJournalPrefixesWhereConnected();
  setRootListener(stderrListener);
  const Logger& log = receiverLog();

  // The receiver has no settings of its own in the environment (its flags are its settings):
  // PATH is read here, once, for the start-up check of its programs; the programs it runs get
  // the whole environment (agent/child_runner.hpp), and the relay client's curl its proxies.
  const char* searchPath = std::getenv("PATH");
  bool desktop = options.desktop;
  if (desktop && !findsProgram("notify-send", searchPath)) {
    logProblem(log,
               "--desktop: notify-send was not found on PATH (Debian package libnotify-bin); "
               "notifications are not shown on the desktop");
    desktop = false;
  }
  if (!options.exec.empty() && !findsProgram(options.exec.front(), searchPath)) {
    logProblem(log, "--exec: " + escapeControlChars(options.exec.front()) +
                        " was not found; each notification will log the failure to start it");
  }

  boost::asio::io_context io(1);
  ChildRunner children(io, log, ChildLimits{.timeLimit = options.execTimeout});
  RelayClient client(io, "notification-receiver/" RELAY_VERSION,
                     RelayClientLimits{.timeout = std::chrono::seconds(30)}, std::move(token));
  // Before the listening line: a stop that follows it must find the handler in place.
  boost::asio::signal_set stops(io, SIGINT, SIGTERM);
  stops.async_wait([&](boost::system::error_code ec, int signal) {
    if (ec) return;
    log.info("Stopping on signal " + std::to_string(signal));
    children.stopAll();
    io.stop();
  });
  auto route = std::make_shared<ReceiveRoute>(
      ReceiveRoute{options.endpoint, Shower{options, children, desktop}});
  route->allowFrom = options.allowFrom;
  route->signatures = signatures;

  ServerOptions serverOptions;
  serverOptions.address = options.listenHost;
  std::uint16_t port = 0;
  try {
    port = startServer(io, options.listenPort, receiveHandler(route), serverOptions);
  } catch (const std::exception& e) {
    writeStderr("notification-receiver: cannot listen on " + options.listenHost + ":" +
                std::to_string(options.listenPort) + ": " + e.what() + "\n");
    return EXIT_FAILURE;
  }
  log.info("Receiver listening on http://" + options.listenHost + ":" + std::to_string(port) +
           options.endpoint);
  if (signatures) log.info("Taking signed deliveries only");
  if (options.allowFrom) log.info("Taking deliveries from " + options.allowFrom->text() + " only");
  if (auto warning = exposureWarning(options.listenHost, port, signatures != nullptr,
                                     options.allowFrom.has_value())) {
    logProblem(log, *warning);
  }

  RegistrationSettings registration{options.relayUrl, options.advertise, options.listenHost, port,
                                    options.endpoint, options.refresh};
  boost::asio::co_spawn(io, keepRegistered(client, std::move(registration), log),
                        [&log](std::exception_ptr failure) {
                          if (failure) {
                            logProblem(log, "Registration stopped: " + failureText(failure));
                          }
                        });

  io.run();
  return EXIT_SUCCESS;
}
