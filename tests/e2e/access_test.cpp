// Tokens on the routes against the real binary: tokens made by notification-token, each route
// against each kind of credential, the answers given before the body is read, the log that
// records a failing source once a minute and never a token, the open health probe, and the
// tokens files that stop the start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/temp_dir.hpp"

namespace relay::e2e {
namespace {

// A token and its tokens-file line, as notification-token prints them.
struct MadeToken {
  std::string token;
  std::string line;
};

MadeToken makeToken(const std::string& roles) {
  RelayProcess command(TOKEN_BINARY, {roles});
  EXPECT_EQ(command.waitForExit(), 0) << command.stderrText();
  std::istringstream out(command.stdoutText());
  MadeToken made;
  std::getline(out, made.token);
  std::getline(out, made.line);
  EXPECT_TRUE(made.token.starts_with("vrx_")) << made.token;
  EXPECT_TRUE(made.line.starts_with(roles + " sha256:")) << made.line;
  return made;
}

std::string tokensFile(const test::TempDir& dir, const std::string& text, mode_t mode = 0600) {
  const std::string path = dir.file("tokens");
  dir.write("tokens", text);
  ::chmod(path.c_str(), mode);
  return path;
}

HeaderList bearer(const std::string& token) {
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + token}};
}

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = makeToken("send");
    keeper_ = makeToken("register,read");
    const std::string path =
        tokensFile(dir_, "# the relay's clients\n" + sender_.line + "\n\n" + keeper_.line + "\n");
    relay_ = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                      {"VRX_TOKENS_FILE", path},
                                      {"VRX_ALLOW_REMOVE", "1"}});
  }

  HttpAnswer ask(const std::string& route, const std::string& token) {
    if (route == "GET /health") {
      return sendAndRead(relay_->port(), requestText("GET", "/health", {}, bearer(token)));
    }
    if (route == "HEAD /health") {
      return sendAndRead(relay_->port(), requestText("HEAD", "/health", {}, bearer(token)), true);
    }
    if (route == "POST /addClient") {
      return postJson(relay_->port(), "/addClient", registrationBody(9, "/r"), bearer(token));
    }
    if (route == "POST /removeClient") {
      return postJson(relay_->port(), "/removeClient", registrationBody(9, "/r"), bearer(token));
    }
    return postJson(relay_->port(), "/notify", R"({"title":"t","body":"b"})", bearer(token));
  }

  test::TempDir dir_{"relay-tokens"};
  MadeToken sender_;
  MadeToken keeper_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(Tokens, EachRouteAsksForItsRole) {
  const std::string unknown = "vrx_" + std::string(43, 'A');
  const std::string noToken = R"({"detail":"A bearer token is required"})";
  const std::string unknownToken = R"({"detail":"The bearer token is not known"})";
  const struct {
    std::string route;
    std::string token;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"POST /notify", "", 401, noToken},
      {"POST /notify", unknown, 401, unknownToken},
      {"POST /notify", keeper_.token, 403,
       R"({"detail":"This token does not have the send role"})"},
      {"POST /notify", sender_.token, 200, "[]"},
      {"POST /addClient", "", 401, noToken},
      {"POST /addClient", unknown, 401, unknownToken},
      {"POST /addClient", sender_.token, 403,
       R"({"detail":"This token does not have the register role"})"},
      {"POST /addClient", keeper_.token, 200, ""},
      {"GET /health", "", 401, noToken},
      {"GET /health", unknown, 401, unknownToken},
      {"GET /health", sender_.token, 403, R"({"detail":"This token does not have the read role"})"},
      {"GET /health", keeper_.token, 200, ""},
      {"HEAD /health", "", 401, ""},
      {"HEAD /health", keeper_.token, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " with " + (c.token.empty() ? "no token" : c.token));
    const HttpAnswer answer = ask(c.route, c.token);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(answer.header("www-authenticate"),
              c.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt);
  }
  // The registration that got through is in the registry; the others are not.
  const HttpAnswer health = ask("GET /health", keeper_.token);
  EXPECT_NE(health.body.find("http://127.0.0.1:9/r"), std::string::npos) << health.body;
}

TEST_F(Tokens, RemovingAReceiverAsksForTheRegisterRole) {
  ASSERT_EQ(ask("POST /addClient", keeper_.token).status, 200);
  const struct {
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"detail":"A bearer token is required"})"},
      {sender_.token, 403, R"({"detail":"This token does not have the register role"})"},
      {keeper_.token, 200, R"({"ok":true,"removed":"http://127.0.0.1:9/r"})"},
      {keeper_.token, 404, R"({"detail":"Client not registered: http://127.0.0.1:9/r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.empty() ? "no token" : c.token);
    const HttpAnswer answer = ask("POST /removeClient", c.token);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(ask("GET /health", keeper_.token).body.find("127.0.0.1:9/r"), std::string::npos);
}

TEST_F(Tokens, RefusedBeforeTheBodyIsSent) {
  RawConnection connection(relay_->port());
  connection.send(
      "POST /notify HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n");
  const HttpAnswer answer = connection.readAnswer();
  EXPECT_EQ(answer.status, 401);
}

TEST_F(Tokens, AFailingSourceIsLoggedOnceAMinuteAndNoTokenIsEverWritten) {
  const std::string guessed = "vrx_guess" + std::string(30, 'x');
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(ask("POST /notify", guessed + std::to_string(i)).status, 401);
  ASSERT_EQ(ask("POST /notify", sender_.token).status, 200);
  ASSERT_TRUE(relay_->waitForStdout("[200] /notify"));
  const std::string out = relay_->stdoutText() + relay_->stderrText();
  std::size_t records = 0;
  for (auto at = out.find("Access refused"); at != std::string::npos;
       at = out.find("Access refused", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 1u) << out;
  EXPECT_NE(out.find("Access refused: an unknown bearer token for POST /notify from 127.0.0.1"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("vrx_"), std::string::npos) << out;
}

TEST(TokensProbe, HeadHealthOpenWhenAskedGetHealthStillClosed) {
  test::TempDir dir("relay-tokens");
  const MadeToken reader = makeToken("read");
  const auto relay = RelayProcess::listening({{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                              {"VRX_TOKENS_FILE", tokensFile(dir, reader.line)},
                                              {"VRX_HEALTH_PROBE_WITHOUT_TOKEN", "1"}});
  EXPECT_EQ(sendAndRead(relay->port(), requestText("HEAD", "/health"), true).status, 200);
  EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/health")).status, 401);
}

TEST(TokensFile, OneThatCannotBeUsedStopsTheStart) {
  test::TempDir dir("relay-tokens");
  const std::string line = "send sha256:" + std::string(64, 'a');
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    std::string report;  // the end of the line on standard error
  } cases[] = {
      {"group may read", line + "\n", 0640,
       "its group or other users may use it; allow only its owner (chmod 600 or 400)\n"},
      {"others may read", line + "\n", 0604,
       "its group or other users may use it; allow only its owner (chmod 600 or 400)\n"},
      {"unknown role", "# ok\n" + line + "\nwrite sha256:" + std::string(64, 'a') + "\n", 0600,
       "line 3: unknown role \"write\" (the roles are send, register and read)\n"},
      {"upper-case digest", "send sha256:" + std::string(64, 'A') + "\n", 0600,
       "line 1: the digest must be 64 lowercase hexadecimal digits\n"},
      {"no token", "# nobody\n", 0600, "it lists no token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tokensFile(dir, c.text, c.mode);
    RelayProcess relay(
        Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_TOKENS_FILE", path}});
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_EQ(relay.stderrText(), "notification-relay: VRX_TOKENS_FILE " + path + ": " + c.report);
    EXPECT_EQ(relay.stdoutText().find("Proxy listening"), std::string::npos);
  }
  RelayProcess missing(
      Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_TOKENS_FILE", dir.file("none")}});
  EXPECT_EQ(missing.waitForExit(), 1);
  EXPECT_NE(missing.stderrText().find(": cannot be read: No such file or directory"),
            std::string::npos)
      << missing.stderrText();
}

}  // namespace
}  // namespace relay::e2e
