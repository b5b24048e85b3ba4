// notification-receiver: registers with a relay, keeps the registration fresh, and shows each
// notification the relay forwards (console line or JSON line, an --exec program, notify-send).
// One event loop; SIGTERM and SIGINT stop it cleanly: it leaves the relay (POST /removeClient,
// agent/leaving.hpp) when it was registered, for at most 5 s, and a second signal stops it at
// once. Standard output that can no longer be
// written (its reader is gone) stops it with a SEVERE record and status 1: a notification is
// never answered and then lost without a trace.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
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
#include "cli/listen_address.hpp"
#include "client/relay_client.hpp"
#include "client/relay_token.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/open_file_limit.hpp"
#include "core/output_sink.hpp"
#include "http/server.hpp"
#include "signing/signing_secrets.hpp"

namespace {

using namespace relay;

// How long a clean stop waits for the relay to take the registration out (agent/leaving.hpp).
constexpr std::chrono::milliseconds kLeaveTime{5'000};

// The --exec program's payload file variable (agent/child_runner.hpp).
constexpr const char* kPayloadFileVariable = "NOTIFY_JSON_FILE";

struct Shower {
  const ReceiverOptions& options;
  ChildRunner& children;
  bool desktop;
  // Called once, when standard output fails: gives the errno.
  std::function<void(const Notification&, int)> onOutputFailure;
  std::shared_ptr<std::uint64_t> count = std::make_shared<std::uint64_t>(0);
  std::shared_ptr<bool> failed = std::make_shared<bool>(false);

  void operator()(Notification n) const {
    if (*failed) return;
    n.number = ++*count;
    const int error =
        writeStdoutOrError((options.json ? n.json : readableLine(n, wallClockNow())) + "\n");
    if (error != 0) {
      *failed = true;
      onOutputFailure(n, error);
      return;
    }
    const std::string label = notificationLabel(n);
    if (!options.exec.empty()) {
      children.run(ChildJob{options.exec, execEnvironment(n), n.json, kPayloadFileVariable, label});
    }
    if (desktop) children.run(ChildJob{desktopCommand(n), {}, std::nullopt, {}, label});
  }
};

// Where the programs' payload files go: the user's runtime directory (private, in memory) when
// there is one, else the temporary directory.
std::string payloadDirectory() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value == '/') return value;
  }
  return "/tmp";
}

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
  auto parsed = parseReceiverFlags(argumentsOf(argc, argv),
                                   [](const char* name) { return std::getenv(name); });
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
  // A descriptor per connection and per program's pipe: as many as the hard limit allows.
  raiseOpenFileLimit();
  setRootThreshold(kInfo);
  useJournalPrefixesWhereConnected();
  setRootListener(stderrListener);
  const Logger& log = receiverLog();

  // The receiver's settings are its flags (NOTIFY_RELAY and the token's variables stand in for
  // two of them); PATH is read here, once, for the start-up check of its programs, and the
  // payload files' directory; the programs it runs get the whole environment
  // (agent/child_runner.hpp), and the relay client's curl its proxies.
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
  ChildRunner children(
      io, log, ChildLimits{.timeLimit = options.execTimeout, .inputDirectory = payloadDirectory()});
  int exitStatus = EXIT_SUCCESS;
  RelayClient client(io, "notification-receiver/" RELAY_VERSION,
                     RelayClientLimits{.timeout = std::chrono::seconds(30)}, token);
  // Leaving the relay on a clean stop gets a few seconds, not the 30 of a registration.
  RelayClient leavingClient(io, "notification-receiver/" RELAY_VERSION,
                            RelayClientLimits{.connectTimeout = kLeaveTime, .timeout = kLeaveTime},
                            token);
  RegistrationStop registrationStop(leavingClient);
  bool registering = false;
  // Before the listening line: a stop that follows it must find the handler in place. The first
  // signal lets the registration leave the relay, then stops; a second one stops at once.
  boost::asio::signal_set stops(io, SIGINT, SIGTERM);
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec,
                                                                     int signal) {
    if (ec) return;
    log.info("Stopping on signal " + std::to_string(signal));
    children.stopAll();
    if (!registering || registrationStop.stopped()) {
      io.stop();
      return;
    }
    registrationStop.stop();
    stops.async_wait(onSignal);
  };
  stops.async_wait(onSignal);
  const auto onOutputFailure = [&](const Notification& n, int error) {
    logProblem(log, "Standard output cannot be written (" + std::string(std::strerror(error)) +
                        "); stopping. " + notificationLabel(n) + " was received but not shown");
    exitStatus = EXIT_FAILURE;
    children.stopAll();
    io.stop();
  };
  auto route = std::make_shared<ReceiveRoute>(
      ReceiveRoute{options.endpoint, Shower{options, children, desktop, onOutputFailure}});
  route->allowFrom = options.allowFrom;
  route->signatures = signatures;

  ServerOptions serverOptions;
  serverOptions.address = options.listenHost;
  std::uint16_t port = 0;
  try {
    port = startServer(io, options.listenPort, receiveHandler(route), serverOptions);
  } catch (const std::exception& e) {
    writeStderr("notification-receiver: cannot listen on " + urlHost(options.listenHost) + ":" +
                std::to_string(options.listenPort) + ": " + e.what() + "\n");
    return EXIT_FAILURE;
  }
  log.info("Receiver listening on http://" + urlHost(options.listenHost) + ":" +
           std::to_string(port) + options.endpoint);
  if (signatures) log.info("Taking signed deliveries only");
  if (options.allowFrom) log.info("Taking deliveries from " + options.allowFrom->text() + " only");
  if (auto warning = exposureWarning(options.listenHost, port, signatures != nullptr,
                                     options.allowFrom.has_value())) {
    logProblem(log, *warning);
  }

  RegistrationSettings registration{options.relayUrl, options.advertise, options.listenHost, port,
                                    options.endpoint, options.refresh};
  registering = true;
  boost::asio::co_spawn(io, keepRegistered(client, std::move(registration), log, registrationStop),
                        [&](std::exception_ptr failure) {
                          registering = false;
                          if (failure)
                            logProblem(log, "Registration stopped: " + failureText(failure));
                          if (registrationStop.stopped()) io.stop();
                        });

  io.run();
  return exitStatus;
}
