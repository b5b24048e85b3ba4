#include "agent/notification.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay {
namespace {

Notification fromText(std::string_view json) {
  return Notification::fromJson(parseJson(json).as_object());
}

TEST(Notification, FieldsDefaultsAndRefusals) {
  const Notification n = fromText(
      R"({"title":"T","body":"B","app":null,"timeout_ms":"250","meta":{"client_ip":"10.0.0.1"}})");
  EXPECT_EQ(n.title, "T");
  EXPECT_EQ(n.app, "Proxy");
  EXPECT_EQ(n.icon, "");
  EXPECT_EQ(n.timeoutMs, 250);
  EXPECT_EQ(
      n.json,
      R"({"title":"T","body":"B","app":null,"timeout_ms":"250","meta":{"client_ip":"10.0.0.1"}})");
  EXPECT_THROW(fromText(R"({"body":"B"})"), FormatError);
  EXPECT_THROW(fromText(R"({"title":"T","body":7})"), FormatError);
}

TEST(Notification, ReadableLineStaysOneLine) {
  const Notification n = fromText(R"({"title":"Build\nfailed","body":"é\u0000x","app":"CI"})");
  const std::string line = readableLine(n, WallTime{});
  EXPECT_EQ(line.substr(line.find(' ')), R"( [CI] Build\nfailed: é\u0000x)");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The time to the millisecond, as the README shows it, whatever the microseconds.
TEST(Notification, ReadableLineTimeHasThreeDecimals) {
  const Notification n = fromText(R"({"title":"t","body":"b"})");
  const WallTime at{std::chrono::microseconds(1'765'791'000'123'456)};
  const std::string line = readableLine(n, at);
  const std::string time = line.substr(0, line.find(' '));
  EXPECT_EQ(time.size(), std::string("2026-12-15T09:30:00.123").size()) << time;
  EXPECT_TRUE(time.ends_with(".123")) << time;
}

TEST(Notification, LabelNamesTheNumberAppAndTitle) {
  Notification n = fromText(R"({"title":"Disk\nfull","body":"b","app":"CI"})");
  n.number = 7;
  EXPECT_EQ(notificationLabel(n), R"(notification 7: [CI] Disk\nfull)");
  n.title = std::string(59, 'x') + "éé";  // 61 characters: cut after 60
  EXPECT_EQ(notificationLabel(n), "notification 7: [CI] " + std::string(59, 'x') + "é...");
}

// Each value longer than the cap is cut to it, never inside a character, and marked; NOTIFY_CUT
// names the cut ones; notify-send's values are cut the same way.
TEST(Notification, LongValuesAreCutAndMarked) {
  const std::string atCap(kMaxValueBytes, 'a');
  const std::string overCap = atCap + "b";
  // The cut falls inside a two-byte character: the whole character goes.
  const std::string wide = std::string(kMaxValueBytes - kCutMark.size() - 1, 'c') + "é" + "tail";
  Notification n = fromText(R"({"title":"t","body":"b"})");
  n.title = atCap;
  n.body = overCap;
  n.app = wide;
  const auto env = execEnvironment(n);
  const auto value = [&](const std::string& name) {
    for (const auto& [k, v] : env) {
      if (k == name) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("NOTIFY_TITLE"), atCap);
  EXPECT_EQ(value("NOTIFY_BODY"),
            std::string(kMaxValueBytes - kCutMark.size(), 'a') + std::string(kCutMark));
  EXPECT_EQ(value("NOTIFY_APP"),
            std::string(kMaxValueBytes - kCutMark.size() - 1, 'c') + std::string(kCutMark));
  EXPECT_EQ(value("NOTIFY_JSON"), n.json);  // short: the payload text was not changed above
  EXPECT_EQ(value("NOTIFY_CUT"), "NOTIFY_BODY NOTIFY_APP");
  for (const auto& [name, v] : env) EXPECT_LE(v.size(), kMaxValueBytes) << name;

  const auto argv = desktopCommand(n);
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[4], atCap);
  EXPECT_EQ(argv[5], value("NOTIFY_BODY"));
}

TEST(Notification, ExecEnvironment) {
  const Notification n =
      fromText(R"j({"title":"a\"b $(x)","body":"l1\nl2\u0000cut","icon":"i","timeout_ms":-1})j");
  const auto env = execEnvironment(n);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"NOTIFY_TITLE", "a\"b $(x)"},
      {"NOTIFY_BODY", "l1\nl2"},
      {"NOTIFY_APP", "Proxy"},
      {"NOTIFY_ICON", "i"},
      {"NOTIFY_TIMEOUT_MS", "-1"},
      {"NOTIFY_JSON", n.json},
      {"NOTIFY_CUT", ""},
  };
  EXPECT_EQ(env, expected);
  EXPECT_NE(n.json.find(R"(l2\u0000cut)"), std::string::npos);
}

TEST(Notification, DesktopCommandNeverTakesAValueForAnOption) {
  const struct {
    const char* payload;
    std::vector<std::string> argv;
  } cases[] = {
      {R"({"title":"-u critical","body":"--help","app":"-x","timeout_ms":1500})",
       {"notify-send", "--app-name=-x", "--expire-time=1500", "--", "-u critical", "--help"}},
      {R"({"title":"t","body":"b","icon":"dialog-information","timeout_ms":0})",
       {"notify-send", "--app-name=Proxy", "--icon=dialog-information", "--expire-time=0", "--",
        "t", "b"}},
      {R"({"title":"t","body":"b","timeout_ms":-1})",
       {"notify-send", "--app-name=Proxy", "--", "t", "b"}},
      {R"({"title":"t","body":"b","timeout_ms":99999999999})",
       {"notify-send", "--app-name=Proxy", "--", "t", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(desktopCommand(fromText(c.payload)), c.argv);
  }
}

}  // namespace
}  // namespace relay
