#include "send/send_flags.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

// The /notify body the flags give, or "exit <status>: <first line>".
std::string outcome(const std::vector<std::string>& args) {
  const auto parsed = parseSendFlags(args);
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    return "exit " + std::to_string(exit->status) + ": " +
           exit->text.substr(0, exit->text.find('\n'));
  }
  const auto& o = std::get<SendOptions>(parsed);
  return o.relayUrl + (o.json ? " json " : " ") + notifyBody(o);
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
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(outcome(c.args), c.result);
  }
}

}  // namespace
}  // namespace relay
