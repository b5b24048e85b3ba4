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

TEST(Notification, ExecEnvironment) {
  const Notification n =
      fromText(R"j({"title":"a\"b $(x)","body":"l1\nl2\u0000cut","icon":"i","timeout_ms":-1})j");
  const auto env = execEnvironment(n);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"NOTIFY_TITLE", "a\"b $(x)"}, {"NOTIFY_BODY", "l1\nl2"},   {"NOTIFY_APP", "Proxy"},
      {"NOTIFY_ICON", "i"},          {"NOTIFY_TIMEOUT_MS", "-1"}, {"NOTIFY_JSON", n.json},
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
