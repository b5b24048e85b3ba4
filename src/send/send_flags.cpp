#include "send/send_flags.hpp"

#include <algorithm>
#include <array>

#include "cli/duration.hpp"
#include "client/relay_url.hpp"
#include "core/whole_number.hpp"
#include "wire/notification.hpp"

namespace relay {
namespace {

constexpr std::string_view kProgram = "notification-send";

constexpr std::array kFlags = {
    FlagRule{"relay", FlagKind::value},     FlagRule{"title", FlagKind::value},
    FlagRule{"body", FlagKind::value},      FlagRule{"app", FlagKind::value},
    FlagRule{"icon", FlagKind::value},      FlagRule{"timeout-ms", FlagKind::value},
    FlagRule{"json", FlagKind::plain},      FlagRule{"token-file", FlagKind::value},
    FlagRule{"help", FlagKind::plain, 'h'}, FlagRule{"version", FlagKind::plain, 'V'},
    FlagRule{"timeout", FlagKind::value},   FlagRule{"deadline", FlagKind::value},
};

constexpr std::string_view kHelp =
    R"(Usage: notification-send --relay URL --title TITLE --body BODY [OPTION]...
Posts one notification to a notification relay and reports, receiver by receiver, whether it
was delivered.

  --relay URL            the relay's base URL, e.g. http://relay.example:9990 (required, unless
                         NOTIFY_RELAY gives it)
  --title TITLE          the notification's title (required; may be empty)
  --body BODY            the notification's text (required; may be empty); - reads it from
                         standard input, to its end
  --app NAME             the sending application (the relay's default: Proxy)
  --icon ICON            an icon name or path for the receivers
  --timeout-ms N         how long receivers show it, in milliseconds (the relay's default: 5000)
  --json                 print the relay's answer as it came instead of the table
  --token-file FILE      the relay's bearer token, on the file's first line (else the file
                         that NOTIFY_TOKEN_FILE names, else NOTIFY_TOKEN; none: no token)
  --timeout DURATION     give up when the relay has not answered after this long: 500ms, 30s,
                         5m, 1h (exit status 3; default: wait as long as the relay takes)
  --deadline DURATION    ask the relay to answer after at most this long (whole seconds,
                         rounded up), skipping the receivers not yet tried; honoured only when
                         the relay's VRX_NOTIFY_DEADLINE_SECONDS is set and longer
  -h, --help             show this help and exit
  -V, --version          show the version and exit

Exit status: 0 every receiver took the notification; 1 some receiver did not; 2 no receiver
is registered; 3 the relay could not be reached, answered an error or did not answer within
--timeout; 64 a usage fault.
)";

}  // namespace

std::variant<SendOptions, EarlyExit> parseSendFlags(
    const std::vector<std::string>& args,
    const std::function<const char*(const char*)>& environment) {
  SendOptions options;
  bool relayGiven = false;
  bool titleGiven = false;
  bool bodyGiven = false;
  try {
    for (const ParsedFlag& flag : parseFlags(args, kFlags)) {
      const std::string_view name = flag.name;
      if (name == "help") return EarlyExit{0, std::string(kHelp), true};
      if (name == "version") return EarlyExit{0, std::string(kProgram) + " " RELAY_VERSION "\n"};
      if (name == "relay") {
        options.relayUrl = relayUrlFlag(flag.value);
        relayGiven = true;
      } else if (name == "title") {
        options.title = flag.value;
        titleGiven = true;
      } else if (name == "body") {
        options.body = flag.value;
        options.bodyFromStdin = flag.value == "-";
        bodyGiven = true;
      } else if (name == "app") {
        options.app = flag.value;
      } else if (name == "icon") {
        options.icon = flag.value;
      } else if (name == "timeout-ms") {
        const auto n = parseWholeNumber(flag.value);
        if (!n) throw UsageError("--timeout-ms needs a whole number: '" + flag.value + "'");
        options.timeoutMs = *n;
      } else if (name == "json") {
        options.json = true;
      } else if (name == "token-file") {
        options.tokenFile = flag.value;
      } else if (name == "deadline") {
        options.deadline = parseDuration(flag.value);
        if (!options.deadline || options.deadline->count() <= 0) {
          throw UsageError("--deadline needs a duration such as 10s or 2m: '" + flag.value + "'");
        }
      } else if (name == "timeout") {
        options.timeout = parseDuration(flag.value);
        if (!options.timeout) {
          throw UsageError("--timeout needs a duration such as 30s or 5m: '" + flag.value + "'");
        }
      }
    }
    if (!relayGiven) options.relayUrl = relayUrlFrom(std::nullopt, environment("NOTIFY_RELAY"));
    if (!titleGiven) throw UsageError("--title is required");
    if (!bodyGiven) throw UsageError("--body is required");
  } catch (const UsageError& e) {
    return usageFault(kProgram, e.what());
  }
  return options;
}

std::string notifyBody(const SendOptions& options) {
  return wire::writeNotification(wire::Notification{options.title, options.body, options.app,
                                                    options.icon, options.timeoutMs});
}

std::string deadlineHeaderLine(std::chrono::milliseconds deadline) {
  const auto seconds = std::max<std::int64_t>((deadline.count() + 999) / 1000, 1);
  return "X-Notify-Deadline: " + std::to_string(seconds);
}

}  // namespace relay
