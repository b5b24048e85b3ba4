// What an operator meets running the real binary as a service: a hangup signal that changes
// nothing, the journal's priority prefixes on the streams that go to it, and failure reports with
// a stack of one line.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"

namespace relay::e2e {
namespace {

// The lines of `text`, without their line breaks; a last line without one is left out.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Waits until `n` lines of standard output match `line` (10 s at most); gives how many do.
std::size_t waitForMatchingLines(RelayProcess& relay, const std::regex& line, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::size_t matching = 0;
    for (const auto& l : relay.stdoutLines()) matching += std::regex_match(l, line) ? 1 : 0;
    if (matching >= n || std::chrono::steady_clock::now() > deadline || !relay.running()) {
      return matching;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Hangup, IsLoggedAndTheRelayGoesOnServing) {
  auto relay = RelayProcess::listening();
  const std::string registration =
      R"({"ip":"127.0.0.1","port":"9","method":"http","endpoint":"/kept"})";
  ASSERT_EQ(sendAndRead(relay->port(), requestText("POST", "/addClient", registration,
                                                   {{"content-type", "application/json"}}))
                .status,
            200);
  const std::regex record(
      R"(\d{4}-\d\d-\d\dT[^ ]+ INFO Korvalen IT: Korvalen Beaconhall/Proxy: Received SIGHUP: )"
      R"(settings are read only at start and nothing was reloaded; restart the relay to apply )"
      R"(changed settings \(systemctl restart notification-relay\))");
  for (std::size_t hangups = 1; hangups <= 2; ++hangups) {
    SCOPED_TRACE(hangups);
    ASSERT_EQ(::kill(relay->pid(), SIGHUP), 0);
    EXPECT_EQ(waitForMatchingLines(*relay, record, hangups), hangups) << relay->stdoutText();
    ASSERT_TRUE(relay->running());
    // Still the registry from before the signal.
    const HttpAnswer health = sendAndRead(relay->port(), requestText("GET", "/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("http://127.0.0.1:9/kept"), std::string::npos) << health.body;
  }
  EXPECT_EQ(relay->stderrText(), "");
}

// A request head that does not parse: the front's report on standard error is four lines, the
// last one the stack, however deep the failure was.
std::string badRequestReport(RelayProcess& relay) {
  const HttpAnswer a = parseAnswer(sendAndReadUntilClose(relay.port(), "NOT A REQUEST\r\n\r\n"));
  EXPECT_EQ(a.status, 400);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (linesOf(relay.stderrText()).size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return relay.stderrText();
}

// Standard output and standard error get the journal's priority prefix only when JOURNAL_STREAM
// names that very stream: "<6>" before each INFO and request line, "<3>" before each line of a
// failure report.
TEST(Journal, PrefixesOnlyTheStreamsThatGoToIt) {
  const struct {
    const char* name;
    std::optional<std::string_view> journalStream;
    bool stdoutPrefixed;
    bool stderrPrefixed;
  } cases[] = {
      {"no journal", std::nullopt, false, false},
      {"standard output", kStdoutStreamId, true, false},
      {"standard error", kStderrStreamId, false, true},
      {"another stream", "1:2", false, false},
  };
  const std::regex reportLines(
      R"(ERROR - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?\n)"
      R"(Error parsing request\.\n[^\n]+\nat [^\n]*notification-relay[^\n]*\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = anyPort();
    if (c.journalStream) env.emplace_back("JOURNAL_STREAM", std::string(*c.journalStream));
    auto relay = RelayProcess::listening(env);
    const std::string report = badRequestReport(*relay);
    EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/health")).status, 200);
    relay->waitForStdout("] /health\n");

    std::string unprefixed;
    for (const auto& line : linesOf(report)) {
      if (c.stderrPrefixed) {
        ASSERT_TRUE(line.starts_with("<3>")) << report;
        unprefixed += line.substr(3) + "\n";
      } else {
        unprefixed += line + "\n";
      }
    }
    EXPECT_TRUE(std::regex_match(unprefixed, reportLines)) << report;

    const auto out = relay->stdoutLines();
    ASSERT_EQ(out.size(), 2u) << relay->stdoutText();  // the listening line, the request line
    for (const auto& line : out) {
      EXPECT_EQ(line.starts_with("<6>"), c.stdoutPrefixed) << line;
      EXPECT_EQ(line.find("<3>"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace relay::e2e
