/*
 * Checks the console text of a log record, delivery through the process-wide root listener and
 * threshold, and the escaping of control characters. The listener and threshold are global, so
 * each logger test sets both first and clears the listener before its captured locals go.
 * consoleText is handed the time as text, so its expected lines can fix the stamp, while the
 * console listener's output can only be matched by the stamp's shape.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "support/captured_output.hpp"

namespace relay {
namespace {

// The logger name is fixed and the time is a default WallTime; consoleText prints the time text it
// is given instead.
LogRecord record(Level level, std::string_view message, std::optional<std::string_view> error,
                 std::optional<std::string_view> stack) {
  return LogRecord{level,      message, "Korvalen IT: Korvalen Beaconhall/Proxy",
                   WallTime{}, error,   stack};
}

// Error and stack each get an indented line only when present; newlines inside the message or the
// stack pass through unescaped and unindented.
TEST(ConsoleText, RecordErrorAndStackLines) {
  const std::string t = "2025-03-07T09:05:03.042017";
  const struct {
    LogRecord rec;
    std::string text;
  } cases[] = {
      {record(kInfo, "Proxy listening on http://0.0.0.0:9990", std::nullopt, std::nullopt),
       t + " INFO Korvalen IT: Korvalen Beaconhall/Proxy: Proxy listening on "
           "http://0.0.0.0:9990\n"},
      {record(kSevere, "notify failed: x", "std::runtime_error: x", "#0 a\n#1 b"),
       t + " SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: notify failed: x\n"
           "  error: std::runtime_error: x\n  stack: #0 a\n#1 b\n"},
      {record(kSevere, "m", "e", std::nullopt),
       t + " SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: m\n  error: e\n"},
      {record(kSevere, "m", std::nullopt, "s"),
       t + " SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: m\n  stack: s\n"},
      {record(kInfo, "two\nlines", std::nullopt, std::nullopt),
       t + " INFO Korvalen IT: Korvalen Beaconhall/Proxy: two\nlines\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleText(c.rec, t), c.text);
  }
}

TEST(Logger, ServiceLoggerDeliversToRootListenerAboveThreshold) {
  std::vector<std::string> seen;
  setRootListener([&](const LogRecord& r) {
    seen.push_back(std::string(r.level.name) + "|" + std::string(r.loggerName) + "|" +
                   std::string(r.message) + "|" + std::string(r.error.value_or("-")) + "|" +
                   std::string(r.stackTrace.value_or("-")));
  });
  // The threshold applies at each call: the info below it is dropped, and lowering it to kInfo
  // lets the next info through.
  setRootThreshold(kSevere);
  log().info("hidden");
  log().severe("shown", "err", "stack");
  setRootThreshold(kInfo);
  log().info("now shown");
  // Cleared here so no later log call reaches a listener that still refers to seen.
  setRootListener(nullptr);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "SEVERE|Korvalen IT: Korvalen Beaconhall/Proxy|shown|err|stack");
  EXPECT_EQ(seen[1], "INFO|Korvalen IT: Korvalen Beaconhall/Proxy|now shown|-|-");
}

// The console listener prints each record as one write to standard output, in its console form
// with the local time.
TEST(Logger, ConsoleListenerWritesEachRecordWholeThroughTheOutputSink) {
  test::CapturedOutput captured;
  setRootThreshold(kInfo);
  setRootListener(consoleListener);
  log().severe("notify failed: x", "std::runtime_error: x", "#0 a\n#1 b");
  log().info("Proxy listening on http://0.0.0.0:9990");
  setRootListener(nullptr);

  // Each record must arrive as exactly one write, and nothing goes to standard error.
  ASSERT_EQ(captured.writes().size(), 2u);
  EXPECT_EQ(captured.err(), "");
  // Three or six fraction digits: six only when the microseconds are not whole milliseconds.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?)";
  EXPECT_TRUE(std::regex_match(
      captured.writes()[0].second,
      std::regex(stamp + " SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: notify failed: x\n"
                         "  error: std::runtime_error: x\n  stack: #0 a\n#1 b\n")))
      << captured.writes()[0].second;
  EXPECT_TRUE(std::regex_match(
      captured.writes()[1].second,
      std::regex(stamp + " INFO Korvalen IT: Korvalen Beaconhall/Proxy: Proxy listening on "
                         "http://0\\.0\\.0\\.0:9990\n")))
      << captured.writes()[1].second;
}

TEST(EscapeControlChars, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://10.0.0.7:8080/notify", "http://10.0.0.7:8080/notify"},
      {"http://a/\r\n2025 INFO forged", "http://a/\\r\\n2025 INFO forged"},
      {"a\tb\x07"
       "c",
       "a\\tb\\u0007c"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"del\x7F", "del\\u007f"},
      {"\x1B[31mred", "\\u001b[31mred"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlChars(c.in), c.out);
  }
}

// Long texts are looked at eight bytes at a time: a control character at any place of a word is
// still escaped, and the bytes next to it (space, the highest ones) are not.
TEST(EscapeControlChars, AtEveryPlaceOfALongText) {
  const struct {
    char c;
    const char* escaped;
  } controls[] = {{'\0', "\\u0000"}, {'\x1F', "\\u001f"}, {'\x7F', "\\u007f"}, {'\n', "\\n"}};
  // Every byte here sits next to a control range without being in one and must stay as it is; its
  // 23 bytes make two eight-byte words and a 7-byte tail, so the loop below reaches every lane and
  // the tail.
  const std::string around = " \x80\xFF~ !\xC3\xA9 z\x7E\x80\x20\xFE abcdefgh";
  EXPECT_EQ(escapeControlChars(around), around);
  for (const auto& control : controls) {
    for (std::size_t at = 0; at < around.size(); ++at) {
      std::string in = around;
      in[at] = control.c;
      std::string want = around.substr(0, at) + control.escaped + around.substr(at + 1);
      EXPECT_EQ(escapeControlChars(in), want) << at << " " << static_cast<int>(control.c);
    }
  }
}

}  // namespace
}  // namespace relay
