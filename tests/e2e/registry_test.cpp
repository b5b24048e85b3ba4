// Registration and the health report against the real binary.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"

namespace relay::e2e {
namespace {

class Registry : public ::testing::Test {
 protected:
  void start(Environment env = anyPort()) {
    relay_ = RelayProcess::listening(std::move(env));
    port_ = relay_->port();
  }
  HttpAnswer post(std::string_view path, std::string_view body) {
    return postJson(port_, path, body);
  }
  HttpAnswer health() { return sendAndRead(port_, requestText("GET", "/health")); }

  std::unique_ptr<RelayProcess> relay_;
  std::uint16_t port_ = 0;
};

TEST_F(Registry, RegisterAndRefreshKeepOneEntryInItsPlace) {
  start();
  const HttpAnswer first = post("/addClient", registrationBody("10.0.0.7", "8080", "/notify"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true,"added":"http://10.0.0.7:8080/notify"})");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_TRUE(relay_->waitForStdout(
      "INFO Korvalen IT: Korvalen Beaconhall/Proxy: Added client http://10.0.0.7:8080/notify\n"));

  EXPECT_EQ(post("/addClient", registrationBody("10.0.0.8", "1", "/b")).status, 200);
  const std::string before = health().body;
  const HttpAnswer again = post("/addClient", registrationBody("10.0.0.7", "8080", "/notify"));
  EXPECT_EQ(again.body, first.body);
  const std::string after = health().body;

  static const std::string kStamp = R"re("(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:\d{3})?Z)")re";
  static const std::regex kReport(
      R"re(^\{"ok":true,"stale_after_minutes":10,"forward_to":\{"http://10\.0\.0\.7:8080/notify":)re" +
      kStamp + R"re(,"http://10\.0\.0\.8:1/b":)re" + kStamp + R"re(\}\}$)re");
  std::smatch b, a;
  ASSERT_TRUE(std::regex_match(before, b, kReport)) << before;
  ASSERT_TRUE(std::regex_match(after, a, kReport)) << after;
  EXPECT_GT(a[1].str(), b[1].str()) << "the refresh restamps the entry";
  EXPECT_EQ(a[2].str(), b[2].str());
}

TEST_F(Registry, RefusedRegistrationsLeaveTheRegistryUnchanged) {
  start();
  ASSERT_EQ(post("/addClient", registrationBody("h", "1", "/kept")).status, 200);
  const std::string before = health().body;
  const struct {
    std::string body;
    std::string detail;
  } cases[] = {
      {R"({"ip":"h","port":8080,"method":"http","endpoint":"/n"})",
       R"({"detail":"Missing/invalid field \"port\""})"},
      {R"({"port":"1","method":"http"})", R"({"detail":"Missing/invalid field \"ip\""})"},
      {R"({"ip":"","port":"1","method":"http","endpoint":"/n"})",
       R"({"detail":"Missing/invalid field \"ip\""})"},
      {R"({"ip":"h","port":"1","method":"http","endpoint":null})",
       R"({"detail":"Missing/invalid field \"endpoint\""})"},
      {"[1,2]", R"({"detail":"Body must be a JSON object"})"},
      {"", R"({"detail":"incomplete JSON"})"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = post("/addClient", c.body);
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_EQ(a.body, c.detail) << c.body;
    EXPECT_EQ(a.header("content-type"), "application/json");
  }
  EXPECT_EQ(health().body, before);
  EXPECT_EQ(relay_->stdoutText().find("failed"), std::string::npos);
}

TEST_F(Registry, EmptyReportBytesAndHeadMatchesGet) {
  start();
  const HttpAnswer get = health();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"ok":true,"stale_after_minutes":10,"forward_to":{}})");
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_EQ(get.header("content-length"), std::to_string(get.body.size()));

  ASSERT_EQ(post("/addClient", registrationBody("h\xC3\xA9", "1", "/n")).status, 200);
  const HttpAnswer full = health();
  const HttpAnswer head = sendAndRead(port_, requestText("HEAD", "/health"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(full.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(head.header("content-type"), full.header("content-type"));
  EXPECT_EQ(head.header("content-length"), full.header("content-length"));
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(relay_->waitForStdout(" HEAD    [200] /health\n"));

  // The query plays no part in routing; the line shows it.
  EXPECT_EQ(sendAndRead(port_, requestText("GET", "/health?verbose=1")).status, 200);
  EXPECT_TRUE(relay_->waitForStdout(" GET     [200] /health?verbose=1\n"));
}

TEST_F(Registry, ThresholdFromTheEnvironmentIsShown) {
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {{"0", "0"}, {"-5", "-5"}, {"2.5", "10"}, {" 0x10 ", "16"}};
  for (const auto& c : cases) {
    Environment env = anyPort();
    env.emplace_back("VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", c.value);
    start(env);
    EXPECT_EQ(health().body, std::string(R"({"ok":true,"stale_after_minutes":)") + c.shown +
                                 R"(,"forward_to":{}})")
        << c.value;
  }
}

TEST_F(Registry, ControlCharactersCannotForgeLogLines) {
  start();
  const HttpAnswer a = post(
      "/addClient", registrationBody("h", "1", R"(/n\r\n2026-01-01T00:00:00.000 INFO forged)"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"added":"http://h:1/n\r\n2026-01-01T00:00:00.000 INFO forged"})");
  EXPECT_TRUE(relay_->waitForStdout(
      "Added client http://h:1/n\\r\\n2026-01-01T00:00:00.000 INFO forged\n"));
  for (const std::string& line : relay_->stdoutLines()) {
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000")) << line;
  }
  EXPECT_NE(health().body.find(R"("http://h:1/n\r\n2026-01-01T00:00:00.000 INFO forged":)"),
            std::string::npos);
}

TEST_F(Registry, FullRegistryRefusesNewUrlsAndRefreshesKnownOnes) {
  Environment env = anyPort();
  env.emplace_back("VRX_MAX_RECEIVERS", "2");
  env.emplace_back("VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", "-1");  // stale at once
  start(env);
  ASSERT_EQ(post("/addClient", registrationBody("h", "1", "/a")).status, 200);
  ASSERT_EQ(post("/addClient", registrationBody("h", "1", "/b")).status, 200);
  const std::string before = health().body;

  const HttpAnswer refused = post("/addClient", registrationBody("h", "1", "/c"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"detail":"The registry is full: it holds 2 receivers, the most it takes"})");
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_TRUE(relay_->waitForStdout("Registry full, not adding client http://h:1/c\n"));
  EXPECT_TRUE(relay_->waitForStdout(" POST    [503] /addClient\n"));
  EXPECT_EQ(health().body, before);

  const HttpAnswer refreshed = post("/addClient", registrationBody("h", "1", "/a"));
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.body, R"({"ok":true,"added":"http://h:1/a"})");
  EXPECT_NE(health().body, before);

  // A notification's removal pass drops the stale entries and so makes room.
  EXPECT_EQ(post("/notify", R"({"title":"t","body":"b"})").body, "[]");
  EXPECT_EQ(post("/addClient", registrationBody("h", "1", "/c")).status, 200);
}

TEST_F(Registry, ReceiverBoundSettingsWithoutABound) {
  for (const char* value : {"0", "-3", "", "many"}) {
    Environment env = anyPort();
    env.emplace_back("VRX_MAX_RECEIVERS", value);
    start(env);
    for (const char* endpoint : {"/a", "/b", "/c"}) {
      EXPECT_EQ(post("/addClient", registrationBody("h", "1", endpoint)).status, 200) << value;
    }
  }
}

}  // namespace
}  // namespace relay::e2e
