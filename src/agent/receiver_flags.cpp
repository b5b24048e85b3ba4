#include "agent/receiver_flags.hpp"

#include <array>

#include "cli/duration.hpp"
#include "cli/host_form.hpp"
#include "cli/listen_address.hpp"
#include "client/relay_url.hpp"

namespace relay {
namespace {

constexpr std::string_view kProgram = "notification-receiver";

constexpr std::array kFlags = {
    FlagRule{"relay", FlagKind::value},        FlagRule{"listen", FlagKind::value},
    FlagRule{"advertise", FlagKind::value},    FlagRule{"endpoint", FlagKind::value},
    FlagRule{"refresh", FlagKind::value},      FlagRule{"json", FlagKind::plain},
    FlagRule{"desktop", FlagKind::plain},      FlagRule{"exec", FlagKind::rest},
    FlagRule{"exec-timeout", FlagKind::value}, FlagRule{"help", FlagKind::plain, 'h'},
    FlagRule{"version", FlagKind::plain, 'V'}, FlagRule{"token-file", FlagKind::value},
    FlagRule{"secret-file", FlagKind::value},  FlagRule{"allow-from", FlagKind::value},
};

constexpr std::string_view kHelp =
    R"(Usage: notification-receiver --relay URL [OPTION]... [--exec PROGRAM [ARG]... [--]]
Registers with a notification relay, keeps the registration fresh, and shows every
notification that the relay forwards.

  --relay URL            the relay's base URL, e.g. http://relay.example:9990 (required, unless
                         NOTIFY_RELAY gives it)
  --listen HOST:PORT     where to receive (default 0.0.0.0:8080; port 0 lets the system choose):
                         an IPv4 address, an IPv6 address in brackets ([::1]:8080), localhost
                         (127.0.0.1) or nothing (:8080, every IPv4 address)
  --advertise HOST       the host the relay posts to: a host name, an IPv4 address or an IPv6
                         address in brackets, no port (default: the listening address when it is
                         not 0.0.0.0 or [::], else this host's address on its connection to the
                         relay)
  --endpoint PATH        the path notifications arrive on (default /notify)
  --refresh DURATION     how often to register again: 500ms, 30s, 5m, 1h (default: half the
                         relay's staleness threshold, at most 60s and at least 5s)
  --json                 print each notification as one JSON line
  --token-file FILE      the relay's bearer token, on the file's first line (else the file
                         that NOTIFY_TOKEN_FILE names, else NOTIFY_TOKEN; none: no token)
  --secret-file FILE     take only deliveries signed with a secret of FILE (else of the file
                         that NOTIFY_SECRET_FILE names): the relay's VRX_SIGNING_SECRET_FILE
                         lines, readable by the owner only; others are answered 401
  --allow-from CIDR[,CIDR]...
                         take deliveries only from these networks or addresses, e.g.
                         10.0.0.5,192.168.1.0/24; others are answered 403
  --desktop              show each notification with notify-send (Debian package libnotify-bin)
  --exec PROGRAM [ARG]... [--]
                         run PROGRAM for each notification, without a shell; the whole payload
                         arrives on its standard input and in the file NOTIFY_JSON_FILE names,
                         the fields in NOTIFY_TITLE, NOTIFY_BODY, NOTIFY_APP, NOTIFY_ICON,
                         NOTIFY_TIMEOUT_MS and NOTIFY_JSON (each cut to 32 KiB, ending in an
                         ellipsis, NOTIFY_CUT naming the cut ones); at most 4 run at once and
                         64 wait; what a program leaves running is killed when it ends
  --exec-timeout DURATION
                         a program still running after this is killed, with what it started
                         (default 30s)
  -h, --help             show this help and exit
  -V, --version          show the version and exit

Notifications go to standard output, one line each; when it cannot be written the receiver
stops with status 1. Log records go to standard error, and so does the programs' output, each
line after the program's name and the notification, at most 64 KiB per run.
)";

bool plainPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

std::variant<ReceiverOptions, EarlyExit> parseReceiverFlags(
    const std::vector<std::string>& args,
    const std::function<const char*(const char*)>& environment) {
  ReceiverOptions options;
  bool relayGiven = false;
  try {
    for (const ParsedFlag& flag : parseFlags(args, kFlags)) {
      const std::string_view name = flag.name;
      if (name == "help") return EarlyExit{0, std::string(kHelp), true};
      if (name == "version") return EarlyExit{0, std::string(kProgram) + " " RELAY_VERSION "\n"};
      if (name == "relay") {
        options.relayUrl = relayUrlFlag(flag.value);
        relayGiven = true;
      } else if (name == "listen") {
        auto address = parseListenAddress(flag.value);
        if (!address) {
          throw UsageError(
              "--listen needs HOST:PORT, HOST an IPv4 address, an IPv6 address in brackets, "
              "localhost or nothing, e.g. 0.0.0.0:8080 or [::1]:8080: '" +
              flag.value + "'");
        }
        options.listenHost = address->host;
        options.listenPort = address->port;
      } else if (name == "advertise") {
        if (!isUrlHost(flag.value)) {
          throw UsageError(
              "--advertise needs a host name, an IPv4 address or an IPv6 address in brackets, "
              "without a port: '" +
              flag.value + "'");
        }
        options.advertise = flag.value;
      } else if (name == "endpoint") {
        if (!plainPath(flag.value)) {
          throw UsageError("--endpoint needs a path that starts with '/': '" + flag.value + "'");
        }
        options.endpoint = flag.value;
      } else if (name == "refresh" || name == "exec-timeout") {
        auto d = parseDuration(flag.value);
        if (!d) {
          throw UsageError("--" + std::string(name) + " needs a duration such as 30s or 5m: '" +
                           flag.value + "'");
        }
        if (name == "refresh") {
          options.refresh = *d;
        } else {
          options.execTimeout = *d;
        }
      } else if (name == "json") {
        options.json = true;
      } else if (name == "desktop") {
        options.desktop = true;
      } else if (name == "exec") {
        if (flag.rest.empty() || flag.rest.front().empty()) {
          throw UsageError("--exec needs a program");
        }
        options.exec = flag.rest;
      } else if (name == "token-file") {
        options.tokenFile = flag.value;
      } else if (name == "secret-file") {
        if (flag.value.empty()) throw UsageError("--secret-file needs a file");
        options.secretFile = flag.value;
      } else if (name == "allow-from") {
        try {
          options.allowFrom = NetworkList::parse(flag.value, false);
        } catch (const NetworkListError& e) {
          throw UsageError("--allow-from needs CIDR[,CIDR]...: " + std::string(e.what()));
        }
      }
    }
    if (!relayGiven) options.relayUrl = relayUrlFrom(std::nullopt, environment("NOTIFY_RELAY"));
  } catch (const UsageError& e) {
    return usageFault(kProgram, e.what());
  }
  return options;
}

}  // namespace relay
