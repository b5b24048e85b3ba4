/*
 * Checks parseReceiverFlags, which turns a receiver's command line, and optionally an environment
 * lookup, into either ReceiverOptions or an EarlyExit carrying a status and text. outcome()
 * flattens either result into one string, so each table case compares a whole result: the options
 * in a fixed order, or the exit status and the first line of the exit text. The tests cover
 * defaults, the accepted forms and refusals of each option, the NOTIFY_RELAY fallback, where usage
 * faults are written, and the optional secret-file and allow-from guards.
 */
#include "agent/receiver_flags.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using std::chrono::milliseconds;

// The options as one text, or "exit <status>: <first line>" for an early exit.
std::string outcome(const std::vector<std::string>& args) {
  // The EarlyExit branch is checked first, so the std::get below only runs on options.
  const auto parsed = parseReceiverFlags(args);
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    return "exit " + std::to_string(exit->status) + ": " +
           exit->text.substr(0, exit->text.find('\n'));
  }
  const auto& o = std::get<ReceiverOptions>(parsed);
  // Optional fields appear only when set, so an expected string without "advertise=" or "refresh="
  // asserts that they stayed unset.
  std::string text = o.relayUrl + " listen=" + o.listenHost + ":" + std::to_string(o.listenPort);
  if (o.advertise) text += " advertise=" + *o.advertise;
  text += " endpoint=" + o.endpoint;
  // Durations print as millisecond counts: "--refresh 1s" shows as refresh=1000 and the default
  // exec timeout as limit=30000.
  if (o.refresh) text += " refresh=" + std::to_string(o.refresh->count());
  if (o.json) text += " json";
  if (o.desktop) text += " desktop";
  for (const auto& a : o.exec) text += " exec:" + a;
  text += " limit=" + std::to_string(o.execTimeout.count());
  return text;
}

TEST(ReceiverFlags, Table) {
  const std::string r = "http://127.0.0.1:9990";
  // The table shows several rules. A trailing slash is dropped from the relay URL. "--" ends
  // --exec's arguments, so a later --json still applies. An empty listen host becomes 0.0.0.0. A
  // bracketed IPv6 listen host loses its brackets, while an advertised one keeps them. A bad
  // --relay is reported even when -V follows it, yet -V alone exits 0 without any relay.
  const struct {
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {{"--relay", r}, r + " listen=0.0.0.0:8080 endpoint=/notify limit=30000"},
      {{"--relay", r + "/", "--listen", "127.0.0.1:0", "--advertise", "10.0.0.7", "--endpoint",
        "/in", "--refresh", "1s", "--json", "--desktop", "--exec-timeout", "2s"},
       r + " listen=127.0.0.1:0 advertise=10.0.0.7 endpoint=/in refresh=1000 json desktop "
           "limit=2000"},
      {{"--relay", r, "--exec", "notify-hook", "--title", "$(x)", "--", "--json"},
       r + " listen=0.0.0.0:8080 endpoint=/notify json exec:notify-hook exec:--title exec:$(x) "
           "limit=30000"},
      {{"--refresh", "5m", "--relay", r},
       r + " listen=0.0.0.0:8080 endpoint=/notify refresh=300000 "
           "limit=30000"},
      {{"--help"},
       "exit 0: Usage: notification-receiver --relay URL [OPTION]... [--exec PROGRAM "
       "[ARG]... [--]]"},
      {{"--relay", "bad", "-V"},
       "exit 64: notification-receiver: --relay needs an http:// or "
       "https:// URL: 'bad'"},
      {{"-V"}, "exit 0: notification-receiver " RELAY_VERSION},
      {{}, "exit 64: notification-receiver: --relay URL is required"},
      {{"--listen", "0.0.0.0:8080"}, "exit 64: notification-receiver: --relay URL is required"},
      {{"--relay", r, "--listen", "[::1]:0", "--advertise", "[::1]"},
       r + " listen=::1:0 advertise=[::1] endpoint=/notify limit=30000"},
      {{"--relay", r, "--listen", ":9000", "--advertise", "desk7.example"},
       r + " listen=0.0.0.0:9000 advertise=desk7.example endpoint=/notify limit=30000"},
      {{"--relay", r, "--listen", "host:8080"},
       "exit 64: notification-receiver: --listen needs HOST:PORT, HOST an IPv4 address, an IPv6 "
       "address in brackets, localhost or nothing, e.g. 0.0.0.0:8080 or [::1]:8080: "
       "'host:8080'"},
      {{"--relay", r, "--endpoint", "notify"},
       "exit 64: notification-receiver: --endpoint needs a path that starts with '/': 'notify'"},
      {{"--relay", r, "--endpoint", "/a b"},
       "exit 64: notification-receiver: --endpoint needs a path that starts with '/': '/a b'"},
      {{"--relay", r, "--advertise", "host:1234"},
       "exit 64: notification-receiver: --advertise needs a host name, an IPv4 address or an IPv6 "
       "address in brackets, without a port: 'host:1234'"},
      {{"--relay", r, "--refresh", "0s"},
       "exit 64: notification-receiver: --refresh needs a duration such as 30s or 5m: '0s'"},
      {{"--relay", r, "--exec"}, "exit 64: notification-receiver: --exec needs a program"},
      {{"--relay", r, "--exec", "--", "--json"},
       "exit 64: notification-receiver: --exec needs a program"},
      {{"--relay", r, "extra"}, "exit 64: notification-receiver: unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments go into the trace so a failing case can be identified; the trailing
    // space does no harm.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(outcome(c.args), c.result);
  }
}

// NOTIFY_RELAY gives the relay when --relay does not; the flag wins.
TEST(ReceiverFlags, RelayFromTheEnvironment) {
  // Builds an environment lookup that answers only for NOTIFY_RELAY and returns nullptr for any
  // other name, as for an unset variable.
  const auto withRelay = [](const char* value) {
    return [value](const char* name) {
      return std::string_view(name) == "NOTIFY_RELAY" ? value : nullptr;
    };
  };
  // The cases show that an environment URL also loses its trailing slash, an empty value counts as
  // unset, and a value without a scheme is refused under the name NOTIFY_RELAY rather than
  // --relay.
  const struct {
    std::vector<std::string> args;
    const char* environment;
    std::string result;  // the relay's base URL, or the first line of the usage fault
  } cases[] = {
      {{}, "http://relay.example:9990/", "http://relay.example:9990"},
      {{"--relay", "http://flag.example"}, "http://relay.example:9990", "http://flag.example"},
      {{}, "", "notification-receiver: --relay URL is required"},
      {{}, nullptr, "notification-receiver: --relay URL is required"},
      {{},
       "relay:9990",
       "notification-receiver: NOTIFY_RELAY needs an http:// or https:// URL: 'relay:9990'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment ? c.environment : "(unset)");
    const auto parsed = parseReceiverFlags(c.args, withRelay(c.environment));
    if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
      EXPECT_EQ(exit->status, 64);
      EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.result);
    } else {
      EXPECT_EQ(std::get<ReceiverOptions>(parsed).relayUrl, c.result);
    }
  }
}

TEST(ReceiverFlags, UsageFaultGoesToStandardErrorWithAHint) {
  // A usage fault goes to standard error (toStdout is false), and its text is exactly two lines:
  // the fault, then a pointer to --help, which the tables above never see.
  const auto parsed = parseReceiverFlags({"--bogus"});
  const auto& exit = std::get<EarlyExit>(parsed);
  EXPECT_FALSE(exit.toStdout);
  EXPECT_EQ(exit.text,
            "notification-receiver: unknown or ambiguous option '--bogus'\n"
            "Try 'notification-receiver --help' for more information.\n");
}

}  // namespace
}  // namespace relay

namespace relay {
namespace {

TEST(ReceiverFlags, TheGuards) {
  const std::vector<std::string> base = {"--relay", "http://127.0.0.1:9990"};
  auto parse = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return parseReceiverFlags(args);
  };
  // With neither option given, both secretFile and allowFrom stay empty.
  const auto plain = std::get<ReceiverOptions>(parse({}));
  EXPECT_FALSE(plain.secretFile);
  EXPECT_FALSE(plain.allowFrom);

  const auto guarded =
      std::get<ReceiverOptions>(parse({"--secret-file", "/etc/s", "--allow-from", "10.0.0.0/8"}));
  EXPECT_EQ(guarded.secretFile, "/etc/s");
  ASSERT_TRUE(guarded.allowFrom);
  EXPECT_EQ(guarded.allowFrom->text(), "10.0.0.0/8");

  // Each fault names its flag; for --allow-from the message also quotes the bad entry: an address
  // with bits set past its prefix, a word this list does not accept, or a name that is not an
  // address.
  const struct {
    std::vector<std::string> extra;
    std::string error;
  } faults[] = {
      {{"--secret-file", ""}, "--secret-file needs a file"},
      {{"--allow-from", "10.0.0.1/8"},
       "--allow-from needs CIDR[,CIDR]...: \"10.0.0.1/8\" has address bits set after its prefix"},
      {{"--allow-from", "public"},
       "--allow-from needs CIDR[,CIDR]...: \"public\" is not allowed in this network list"},
      {{"--allow-from", "host.example"},
       "--allow-from needs CIDR[,CIDR]...: \"host.example\" is not an IP address or network"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.extra.back());
    const auto parsed = parse(f.extra);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    const auto& exit = std::get<EarlyExit>(parsed);
    // Every fault is an EarlyExit with the usage status, compared by its first line as in the
    // table above.
    EXPECT_EQ(exit.status, kUsageStatus);
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), "notification-receiver: " + f.error);
  }
}

}  // namespace
}  // namespace relay
