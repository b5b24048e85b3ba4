// POST /removeClient against the real binary: off by default (answered as any unknown path, byte
// for byte), and with VRX_ALLOW_REMOVE on both registries. Tokens on it: access_test.cpp.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/server_process.hpp"

namespace relay::e2e {
namespace {

std::string healthOf(std::uint16_t port) {
  return sendAndRead(port, requestText("GET", "/health")).body;
}

// The answer's bytes without its Date header, which changes from second to second.
std::string withoutDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*"), "");
}

TEST(RemoveClientOff, AnsweredAsAnyUnknownPathAndTheRegistryKept) {
  for (const char* setting : {"", "0"}) {
    SCOPED_TRACE(std::string("VRX_ALLOW_REMOVE=") + setting);
    auto relay = RelayProcess::listening(
        {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_ALLOW_REMOVE", setting}});
    const std::string body = registrationBody(9, "/r");
    ASSERT_EQ(postJson(relay->port(), "/addClient", body).status, 200);
    const HttpAnswer removal = postJson(relay->port(), "/removeClient", body);
    const HttpAnswer unknown = postJson(relay->port(), "/nowhere", body);
    EXPECT_EQ(removal.status, 404);
    EXPECT_EQ(removal.body, "Route not found");
    EXPECT_EQ(withoutDate(removal.raw), withoutDate(unknown.raw));
    EXPECT_NE(healthOf(relay->port()).find("http://127.0.0.1:9/r"), std::string::npos);
  }
}

// The same rules on the registry in memory and on the shared one.
class RemoveClient : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Environment env{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_ALLOW_REMOVE", "1"}};
    if (GetParam()) {
      redis_ = std::make_unique<test::RedisServer>();
      env.emplace_back("VRX_REGISTRY_URL", redis_->url());
    }
    relay_ = RelayProcess::listening(env);
    if (GetParam()) {
      ASSERT_TRUE(relay_->waitForStdout("Registry connected to")) << relay_->stdoutText();
    }
  }
  HttpAnswer post(std::string_view path, std::string_view body) {
    return postJson(relay_->port(), path, body);
  }

  std::unique_ptr<test::RedisServer> redis_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_P(RemoveClient, KnownUnknownAndMalformed) {
  ASSERT_EQ(post("/addClient", registrationBody("10.0.0.7", "8080", "/a")).status, 200);
  ASSERT_EQ(post("/addClient", registrationBody("10.0.0.8", "8080", "/b")).status, 200);
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {registrationBody("10.0.0.7", "8080", "/a"), 200,
       R"({"ok":true,"removed":"http://10.0.0.7:8080/a"})"},
      {registrationBody("10.0.0.7", "8080", "/a"), 404,
       R"({"detail":"Client not registered: http://10.0.0.7:8080/a"})"},
      {registrationBody("10.0.0.9", "8080", "/b"), 404,
       R"({"detail":"Client not registered: http://10.0.0.9:8080/b"})"},
      {R"({"ip":"10.0.0.8","port":8080})", 422, R"({"detail":"Missing/invalid field \"port\""})"},
      {"[1]", 422, R"({"detail":"Body must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer a = post("/removeClient", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("content-type"), "application/json");
  }
  EXPECT_TRUE(relay_->waitForStdout(
      "INFO Korvalen IT: Korvalen Beaconhall/Proxy: Removed client http://10.0.0.7:8080/a\n"));
  EXPECT_EQ(relay_->stdoutText().find("Removed client http://10.0.0.9"), std::string::npos);
  EXPECT_EQ(relay_->stdoutText().find("Removing stale client"), std::string::npos);

  // Only the other one is left; registering the removed one again puts it at the end.
  std::string health = healthOf(relay_->port());
  EXPECT_EQ(health.find("10.0.0.7"), std::string::npos) << health;
  EXPECT_NE(health.find("http://10.0.0.8:8080/b"), std::string::npos) << health;
  ASSERT_EQ(post("/addClient", registrationBody("10.0.0.7", "8080", "/a")).status, 200);
  health = healthOf(relay_->port());
  EXPECT_LT(health.find("10.0.0.8"), health.find("10.0.0.7")) << health;
  // A notification no longer goes to a removed receiver.
  ASSERT_EQ(post("/removeClient", registrationBody("10.0.0.8", "8080", "/b")).status, 200);
  ASSERT_EQ(post("/removeClient", registrationBody("10.0.0.7", "8080", "/a")).status, 200);
  EXPECT_EQ(post("/notify", R"({"title":"t","body":"b"})").body, "[]");
}

INSTANTIATE_TEST_SUITE_P(Registries, RemoveClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "InMemory"; });

}  // namespace
}  // namespace relay::e2e
