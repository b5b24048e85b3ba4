#include "send/send_flags.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

const char* noEnvironment(const char*) {
  return nullptr;
}

// The /notify body the flags give (with " stdin" and " timeout=<ms>" when set), or
// "exit <status>: <first line>".
std::string outcome(const std::vector<std::string>& args,
                    const std::function<const char*(const char*)>& environment = noEnvironment) {
  const auto parsed = parseSendFlags(args, environment);
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    return "exit " + std::to_string(exit->status) + ": " +
           exit->text.substr(0, exit->text.find('\n'));
  }
  const auto& o = std::get<SendOptions>(parsed);
  return o.relayUrl + (o.json ? " json " : " ") + notifyBody(o) +
         (o.bodyFromStdin ? " stdin" : "") +
         (o.timeout ? " timeout=" + std::to_string(o.timeout->count()) : "");
}

TEST(SendFlags, Table) {
  const std::string r = "http://127.0.0.1:9990";
  const struct {
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {{"--relay", r, "--title", "T", "--body", "B"}, r + R"( {"title":"T","body":"B"})"},
      {{"--relay", r + "/", "--title", "", "--body", "", "--app", "CI", "--icon", "ok",
        "--timeout-ms", "0x10", "--json"},
       r + R"( json {"title":"","body":"","app":"CI","icon":"ok","timeout_ms":16})"},
      {{"--relay", r, "--title", "a \"q\" $(x)", "--body", "l1\nl2 é"},
       r + R"j( {"title":"a \"q\" $(x)","body":"l1\nl2 é"})j"},
      {{"--relay", r, "--title=-t", "--body", "--json"}, r + R"( {"title":"-t","body":"--json"})"},
      {{"--help"},
       "exit 0: Usage: notification-send --relay URL --title TITLE --body BODY "
       "[OPTION]..."},
      {{"--version"}, "exit 0: notification-send " RELAY_VERSION},
      {{"--title", "T", "--body", "B"}, "exit 64: notification-send: --relay URL is required"},
      {{"--relay", r, "--body", "B"}, "exit 64: notification-send: --title is required"},
      {{"--relay", r, "--title", "T"}, "exit 64: notification-send: --body is required"},
      {{"--relay", r, "--title", "T", "--body", "B", "--timeout-ms", "5s"},
       "exit 64: notification-send: --timeout-ms needs a whole number: '5s'"},
      {{"--relay", "localhost:9990", "--title", "T", "--body", "B"},
       "exit 64: notification-send: --relay needs an http:// or https:// URL: 'localhost:9990'"},
      {{"--relay", r, "--title", "T", "--body", "B", "more"},
       "exit 64: notification-send: unexpected argument 'more'"},
      {{"--relay", r, "--title", "T", "--body", "-", "--timeout", "1500ms"},
       r + R"( {"title":"T","body":"-"} stdin timeout=1500)"},
      {{"--relay", r, "--title", "T", "--body", "B", "--timeout", "5m", "--timeout-ms", "1"},
       r + R"( {"title":"T","body":"B","timeout_ms":1} timeout=300000)"},
      {{"--relay", r, "--title", "T", "--body", "B", "--timeout", "0s"},
       "exit 64: notification-send: --timeout needs a duration such as 30s or 5m: '0s'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(outcome(c.args), c.result);
  }
}

// NOTIFY_RELAY gives the relay when --relay does not; the flag wins.
TEST(SendFlags, RelayFromTheEnvironment) {
  const auto relayIs = [](const char* value) {
    return [value](const char* name) {
      return std::string_view(name) == "NOTIFY_RELAY" ? value : nullptr;
    };
  };
  const std::vector<std::string> noRelay = {"--title", "T", "--body", "B"};
  EXPECT_EQ(outcome(noRelay, relayIs("http://relay.example/")),
            R"(http://relay.example {"title":"T","body":"B"})");
  std::vector<std::string> withRelay = noRelay;
  withRelay.insert(withRelay.end(), {"--relay", "http://flag.example"});
  EXPECT_EQ(outcome(withRelay, relayIs("http://relay.example")),
            R"(http://flag.example {"title":"T","body":"B"})");
  EXPECT_EQ(outcome(noRelay, relayIs("")), "exit 64: notification-send: --relay URL is required");
  EXPECT_EQ(outcome(noRelay, relayIs("relay.example")),
            "exit 64: notification-send: NOTIFY_RELAY needs an http:// or https:// URL: "
            "'relay.example'");
}

}  // namespace
}  // namespace relay
