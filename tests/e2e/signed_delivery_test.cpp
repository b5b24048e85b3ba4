// Signed deliveries end to end: the real relay signs what it sends (checked by the Standard
// Webhooks reference library), and the real receiver agent takes only what is signed, from the
// peers it allows, and refuses the rest unseen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "signing/base64.hpp"
#include "signing/signing_secrets.hpp"
#include "signing/webhook_signature.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"
#include "support/temp_dir.hpp"

namespace relay::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using test::answerBytes;
using test::ReceivedRequest;
using test::ReceiverConnection;
using test::ScriptedReceiver;
using test::TempDir;

// A secret of `size` bytes counting up from `seed`, in the file's form.
std::string secret(unsigned char seed, std::size_t size = 32) {
  // Each byte is seed + 7 * i, wrapped into unsigned char, so secret(1) gives 1, 8, 15, … and
  // secret(2) gives 2, 9, 16, …. Different seeds give different secrets of the same length, and
  // `size` lets a case go below or to the edge of the accepted range.
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + 7 * i);
  // The tests later drop the six-character whsec_ prefix with substr(6) to reach the base64 part
  // alone.
  return "whsec_" + base64Text(bytes);
}

// The file is written first and then given `mode`, so the mode under test holds whatever
// permissions the write produced. The default 0600 is owner-only, the form both programs accept;
// 0640, 0604 and 0644 are passed to provoke refusal.
std::string secretsFile(const TempDir& dir, const std::string& name, const std::string& text,
                        mode_t mode = 0600) {
  dir.write(name, text);
  const std::string path = dir.file(name);
  ::chmod(path.c_str(), mode);
  return path;
}

// Wall-clock seconds since the epoch, the unit of webhook-timestamp. Clock, the steady clock, has
// no fixed epoch and could not be compared with it.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The header names of a request head, in order, as sent.
std::vector<std::string> headerNames(const std::string& raw) {
  std::vector<std::string> names;
  // Only the head, up to the blank line, is read; if no blank line exists, find yields npos and
  // substr keeps the whole text.
  std::istringstream lines(raw.substr(0, raw.find("\r\n\r\n")));
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line)) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Receivers that keep every request and answer 200 {}; a 303 to `redirectTo` first when set.
class Capture {
 public:
  explicit Capture(std::string redirectTo = "")
      : server_([this, redirectTo](ReceiverConnection& c) {
          // A connection that ends without a full request is neither kept nor answered.
          auto r = c.readRequest();
          if (!r) return;
          bool first = false;
          {
            std::lock_guard lock(mutex_);
            // Whether this is the first request is decided under the same lock that records it. So
            // with parallel connections only one request ever gets the 303, and the follow-up GET
            // gets 200.
            first = requests_.empty();
            requests_.push_back(*r);
          }
          if (first && !redirectTo.empty()) {
            c.send(answerBytes(303, {"location: " + redirectTo}, ""));
          } else {
            c.send(answerBytes(200, {"content-type: application/json"}, "{}"));
          }
        }) {}

  int port() const { return server_.port(); }
  // Waits until `count` connections have finished, for at most 15 s. EXPECT rather than ASSERT
  // records a timeout but still returns whatever arrived, so callers' size checks report what was
  // seen.
  std::vector<ReceivedRequest> requests(std::size_t count) const {
    EXPECT_TRUE(server_.waitFinished(static_cast<int>(count), 15s));
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  // Declared after mutex_ and requests_, so those exist before the server, and with it the handler
  // that uses them, is constructed.
  ScriptedReceiver server_;
};

std::unique_ptr<RelayProcess> relayWith(const Environment& extra = {}) {
  // Port 0 lets the relay pick a free port, which RelayProcess::listening reports. `extra` is
  // appended after it.
  Environment env = {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}};
  env.insert(env.end(), extra.begin(), extra.end());
  return RelayProcess::listening(env);
}

void add(std::uint16_t relayPort, int port, std::string_view endpoint = "/hook") {
  // An ASSERT failure here returns only from this helper, since gtest's fatal assertions stop just
  // the current function; the test itself goes on.
  ASSERT_EQ(postJson(relayPort, "/addClient", registrationBody(port, endpoint)).status, 200);
}

// The lines that the reference library prints for `request` checked with each of `secrets`.
std::string referenceVerdicts(const TempDir& dir, const std::vector<std::string>& secrets,
                              const ReceivedRequest& request, std::string_view body) {
  // Secrets are listed in the order given, and the verifier prints one verdict line per secret in
  // that order.
  std::string json = R"({"secrets":[)";
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    json += (i ? ",\"" : "\"") + secrets[i] + "\"";
  }
  json += R"(],"headers":{)";
  bool firstHeader = true;
  // Only the three signature headers are passed, and absent ones are left out, so an unsigned
  // request gives an object without them.
  for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"}) {
    const auto found = request.headers.find(name);
    if (found == request.headers.end()) continue;
    json += std::string(firstHeader ? "" : ",") + "\"" + name + "\":\"" + found->second + "\"";
    firstHeader = false;
  }
  // The body travels as base64 so its exact bytes reach the verifier, including escapes or an
  // added trailing space.
  json += R"(},"body_base64":")" +
          base64Text(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size())) +
          "\"}";
  // The same delivery.json is overwritten on each call.
  dir.write("delivery.json", json);
  // RelayProcess here simply runs the verifier script from the source tree as a child process.
  RelayProcess verifier(
      "/bin/bash",
      {std::string(RELAY_SOURCE_DIR) + "/scripts/webhook-verifier.sh", dir.file("delivery.json")});
  // The script is expected to exit 0 even when it refuses. Refusals show up only in its printed
  // lines, and its stderr is attached on failure.
  EXPECT_EQ(verifier.waitForExit(300s), 0) << verifier.stderrText();
  return verifier.stdoutText();
}

TEST(SigningRelay, EachPostIsSignedWithEachSecretAndTheReferenceLibraryAgrees) {
  const TempDir dir("relay-signing");
  const std::string oldSecret = secret(1);
  // 64 bytes, the top of the 24-to-64 range the relay reports when it rejects a length, next to a
  // 32-byte one.
  const std::string newSecret = secret(2, 64);
  const auto relay = relayWith(
      {{"VRX_SIGNING_SECRET_FILE",
        secretsFile(dir, "secrets", "# rotating\n" + oldSecret + "\n" + newSecret + "\n")}});
  Capture first;
  Capture second;
  add(relay->port(), first.port());
  add(relay->port(), second.port());
  const std::string body = R"({"title":"Caf\u00e9 signed","body":"b","meta":{"k":"v"}})";
  // Taken before the POST. The checks below allow one second on either side for rounding to whole
  // seconds.
  const std::int64_t sentAt = unixNow();
  ASSERT_EQ(postJson(relay->port(), "/notify", body).status, 200);

  std::set<std::string> ids;
  for (Capture* capture : {&first, &second}) {
    const std::vector<ReceivedRequest> got = capture->requests(1);
    ASSERT_EQ(got.size(), 1u);
    const ReceivedRequest& r = got.front();
    // The five headers of every delivery as they were, then the three of a signed one.
    EXPECT_EQ(headerNames(r.raw),
              (std::vector<std::string>{"host", "content-type", "content-length", "accept-encoding",
                                        "user-agent", "webhook-id", "webhook-timestamp",
                                        "webhook-signature"}));
    const std::string id = r.headers.at("webhook-id");
    // A msg_ prefix and then 22 characters of the URL-safe base64 alphabet.
    EXPECT_TRUE(std::regex_match(id, std::regex("msg_[A-Za-z0-9_-]{22}"))) << id;
    ids.insert(id);
    const std::int64_t stamped = std::stoll(r.headers.at("webhook-timestamp"));
    EXPECT_GE(stamped, sentAt - 1);
    EXPECT_LE(stamped, unixNow() + 1);
    // Two space-separated v1 signatures, one per relay secret. Each is 43 characters plus '=', the
    // base64 of 32 bytes, the HMAC-SHA256 length that Standard Webhooks uses, whatever the
    // secret's length.
    EXPECT_TRUE(std::regex_match(r.headers.at("webhook-signature"),
                                 std::regex("v1,[A-Za-z0-9+/]{43}= v1,[A-Za-z0-9+/]{43}=")))
        << r.headers.at("webhook-signature");

    // The reference library: each secret alone verifies the delivery; another secret, or one
    // byte more of body, does not.
    EXPECT_EQ(referenceVerdicts(dir, {oldSecret, newSecret, secret(3)}, r, r.body),
              "verified\nverified\nrefused: No matching signature found\n");
    // One added byte of body changes the signed content, so even a secret the relay holds fails.
    EXPECT_EQ(referenceVerdicts(dir, {newSecret}, r, r.body + " "),
              "refused: No matching signature found\n");
  }
  // Each receiver's single delivery was added to `ids`, so two entries means the ids differ.
  EXPECT_EQ(ids.size(), 2u) << "one id per delivery";

  // No secret in the relay's output, its health report or its answers.
  const std::string health = sendAndRead(relay->port(), requestText("GET", "/health")).body;
  for (const std::string& s : {oldSecret, newSecret}) {
    // The first 16 base64 characters after whsec_ are searched, which catches the secret whether
    // or not it is printed with its prefix.
    const std::string bare = s.substr(6, 16);
    EXPECT_EQ(relay->stdoutText().find(bare), std::string::npos);
    EXPECT_EQ(relay->stderrText().find(bare), std::string::npos);
    EXPECT_EQ(health.find(bare), std::string::npos);
  }
}

TEST(SigningRelay, TheGetAfterA303CarriesNoSignatureAndNoSettingSignsNothing) {
  const TempDir dir("relay-signing");
  const auto signing =
      relayWith({{"VRX_SIGNING_SECRET_FILE", secretsFile(dir, "secrets", secret(1) + "\n")}});
  // A relay with no secret file, to show that nothing is signed without the setting.
  const auto plain = relayWith();
  for (RelayProcess* relay : {signing.get(), plain.get()}) {
    const bool signs = relay == signing.get();
    SCOPED_TRACE(signs ? "signing" : "no setting");
    // Only the first request gets the 303 to /next, so the relay's redirected GET is the second
    // request on the same receiver.
    Capture redirecting("/next");
    add(relay->port(), redirecting.port());
    ASSERT_EQ(postJson(relay->port(), "/notify", R"({"title":"t","body":"b"})").status, 200);
    // Two finished connections: the signed or plain POST, then the GET after the redirect.
    const std::vector<ReceivedRequest> got = redirecting.requests(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].requestLine.starts_with("POST /hook "));
    EXPECT_TRUE(got[1].requestLine.starts_with("GET /next "));
    for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"}) {
      // The POST carries the three headers exactly when the relay signs.
      EXPECT_EQ(got[0].headers.contains(name), signs) << name;
      EXPECT_FALSE(got[1].headers.contains(name)) << name;
    }
  }
}

TEST(SigningRelay, AFileThatCannotBeUsedStopsTheStartWithoutShowingASecret) {
  const TempDir dir("relay-signing");
  const std::string good = secret(1);
  // 23 bytes, one below the smallest size accepted.
  const std::string shortOne = secret(5, 23);
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    std::string report;  // the end of the line on standard error
  } cases[] = {
      {"group may read", good + "\n", 0640,
       "its group or other users may use it; allow only its owner (chmod 600 or 400)\n"},
      {"others may read", good + "\n", 0604,
       "its group or other users may use it; allow only its owner (chmod 600 or 400)\n"},
      {"no prefix", "# two\n" + good + "\n" + good.substr(6) + "\n", 0600,
       "line 3: a secret starts with whsec_\n"},
      {"too short", shortOne + "\n", 0600, "line 1: a secret is 24 to 64 bytes, this one 23\n"},
      {"not base64", good + "!\n", 0600,
       "line 1: after whsec_ comes padded standard base64 alone\n"},
      {"no secret", "# none yet\n", 0600, "it lists no secret\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same file, so every report names the same path.
    const std::string path = secretsFile(dir, "secrets", c.text, c.mode);
    RelayProcess relay(
        Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_SIGNING_SECRET_FILE", path}});
    // Exit status 1 with nothing else on stderr than the one line checked next.
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_EQ(relay.stderrText(),
              "notification-relay: VRX_SIGNING_SECRET_FILE " + path + ": " + c.report);
    // No listening line on stdout, so the relay stopped before it took connections.
    EXPECT_EQ(relay.stdoutText().find("Proxy listening"), std::string::npos);
  }
  // A path that does not exist; the report ends with the system's text for the missing file.
  RelayProcess missing(Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                   {"VRX_SIGNING_SECRET_FILE", dir.file("none")}});
  EXPECT_EQ(missing.waitForExit(), 1);
  EXPECT_EQ(missing.stderrText(), "notification-relay: VRX_SIGNING_SECRET_FILE " +
                                      dir.file("none") +
                                      ": cannot be read: No such file or directory\n");
}

// ---- The receiver agent ----

struct Agent {
  std::unique_ptr<RelayProcess> process;
  std::uint16_t port = 0;
  // The form in which /health and /notify answers name this agent, used to find it there.
  std::string url;  // as the relay lists it
};

Agent startAgent(std::uint16_t relayPort, std::vector<std::string> extra, Environment env = {},
                 const std::string& listen = "127.0.0.1:0") {
  // Asking for port 0 by default means the real port has to be read from the agent's listening
  // line.
  std::vector<std::string> args = {"--relay",   "http://127.0.0.1:" + std::to_string(relayPort),
                                   "--listen",  listen,
                                   "--refresh", "1s",
                                   "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  Agent a;
  a.process = std::make_unique<RelayProcess>(RECEIVER_BINARY, args, env);
  // Waiting for "/notify\n", the end of the listening line, makes sure the whole line is present
  // before the regex parses it.
  if (!a.process->waitForStderr("/notify\n", 30s)) {
    throw std::runtime_error("the agent did not start listening:\n" + a.process->stderrText());
  }
  // Compiled once and shared across calls; group 1 is the port the agent actually bound.
  static const std::regex kListening(R"(Receiver listening on http://[0-9.]+:(\d+)/notify)");
  std::smatch m;
  const std::string err = a.process->stderrText();
  if (!std::regex_search(err, m, kListening)) throw std::runtime_error("no listening line: " + err);
  a.port = static_cast<std::uint16_t>(std::stoul(m[1]));
  a.url = "http://127.0.0.1:" + std::to_string(a.port) + "/notify";
  // Every start-up record comes before this one.
  if (!a.process->waitForStderr("Registered with ", 30s)) {
    throw std::runtime_error("the agent did not register:\n" + a.process->stderrText());
  }
  return a;
}

// Polls GET /health until its body holds `text`.
bool healthShows(std::uint16_t relayPort, const std::string& text) {
  // Polls every 50 ms for up to 15 s and returns false on timeout, so callers decide whether to
  // ASSERT.
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    if (sendAndRead(relayPort, requestText("GET", "/health")).body.find(text) !=
        std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A delivery straight to the agent, signed by the test with `secretText` (none: unsigned).
std::string directDelivery(const std::string& body, const std::string& id, std::int64_t stamped,
                           const std::optional<std::string>& secretText) {
  // Without `secretText`, `id` and `stamped` are ignored and only content-type is sent.
  HeaderList headers = {{"content-type", "application/json"}};
  if (secretText) {
    // The text is parsed the way a secrets file is, and the signature covers id, timestamp and
    // body together, so changing any of them invalidates it.
    const WebhookSigner signer(SigningSecrets::parse(*secretText));
    headers.emplace_back("webhook-id", id);
    headers.emplace_back("webhook-timestamp", std::to_string(stamped));
    headers.emplace_back("webhook-signature", signer.signature(id, stamped, body));
  }
  return requestText("POST", "/notify", body, headers);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Each search resumes one character past the last match, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SigningAgent, TakesWhatIsSignedAndRefusesTheRestUnshownAndUnrun) {
  const TempDir dir("relay-signing");
  const std::string key = secret(1);
  const std::string file = secretsFile(dir, "secrets", key + "\n");
  const auto relay = relayWith({{"VRX_SIGNING_SECRET_FILE", file}});
  const std::string ran = dir.file("ran");
  // --exec runs /bin/sh with the `ran` path as $0. Each taken delivery appends its title as one
  // line, so the file shows which deliveries ran the command.
  Agent agent = startAgent(relay->port(), {"--secret-file", file, "--exec", "/bin/sh", "-c",
                                           "echo \"$NOTIFY_TITLE\" >> \"$0\"", ran});
  // The relay's health report lists the agent's URL once it has registered.
  ASSERT_TRUE(healthShows(relay->port(), "\"" + agent.url + "\""));
  // A secret file was given, so the open-agent warning must not appear.
  EXPECT_EQ(agent.process->stderrText().find("with neither --secret-file"), std::string::npos);

  // Through the relay, signed by it.
  const HttpAnswer viaRelay =
      postJson(relay->port(), "/notify", R"({"title":"via relay","body":"b"})");
  EXPECT_NE(viaRelay.body.find(R"("ok":true)"), std::string::npos) << viaRelay.body;
  ASSERT_TRUE(agent.process->waitForStdout("via relay", 10s));

  // Straight to the agent.
  const std::int64_t now = unixNow();
  const std::string body = R"({"title":"direct","body":"b"})";
  const std::string forged = R"({"title":"forged","body":"b"})";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"unsigned", directDelivery(forged, "", 0, std::nullopt), 401},
      {"another secret", directDelivery(forged, "msg_a", now, secret(9)), 401},
      {"ten minutes old", directDelivery(forged, "msg_b", now - 600, key), 401},
      {"signed", directDelivery(body, "msg_c", now, key), 200},
      {"the same again", directDelivery(body, "msg_c", now, key), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = sendAndRead(agent.port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 401) {
      // Refusals answer with a JSON detail and close the connection.
      EXPECT_TRUE(answer.body.starts_with(R"({"detail":")")) << answer.body;
      EXPECT_EQ(answer.header("connection"), "close");
    }
  }
  ASSERT_TRUE(agent.process->waitForStdout("direct", 10s));
  std::this_thread::sleep_for(300ms);  // anything wrongly handed on would show by now
  const std::vector<std::string> shown = agent.process->stdoutLines();
  // Exactly two shown lines: the relay's delivery and the one good direct delivery, in that order.
  ASSERT_EQ(shown.size(), 2u) << agent.process->stdoutText();
  EXPECT_NE(shown[0].find("via relay"), std::string::npos);
  EXPECT_NE(shown[1].find("direct"), std::string::npos);
  const auto deadline = Clock::now() + 10s;
  // The command runs on its own, so the test polls for two completed lines for up to 10 s.
  while (count(dir.read("ran"), "\n") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(dir.read("ran"), "via relay\ndirect\n");
  // Four refusals from one address within a minute: one record.
  EXPECT_EQ(count(agent.process->stderrText(), "Refused a delivery from 127.0.0.1 (401)"), 1u)
      << agent.process->stderrText();
}

TEST(SigningAgent, KeyRotationTwoSecretsOnTheRelayEitherOnAnAgent) {
  const TempDir dir("relay-signing");
  const std::string oldKey = secret(1);
  const std::string newKey = secret(2);
  const auto relay = relayWith(
      {{"VRX_SIGNING_SECRET_FILE", secretsFile(dir, "relay", oldKey + "\n" + newKey + "\n")}});
  Agent stillOld =
      startAgent(relay->port(), {"--secret-file", secretsFile(dir, "old", oldKey + "\n")});
  // The same secret setting given through the environment variable instead of the flag.
  Agent alreadyNew = startAgent(relay->port(), {},
                                {{"NOTIFY_SECRET_FILE", secretsFile(dir, "new", newKey + "\n")}});
  Agent other =
      startAgent(relay->port(), {"--secret-file", secretsFile(dir, "other", secret(3) + "\n")});
  for (const Agent* a : {&stillOld, &alreadyNew, &other}) {
    ASSERT_TRUE(healthShows(relay->port(), "\"" + a->url + "\""));
  }
  const HttpAnswer sent = postJson(relay->port(), "/notify", R"({"title":"rotated","body":"b"})");
  for (const Agent* a : {&stillOld, &alreadyNew}) {
    // The relay's answer lists each target with its outcome; both agents holding one of the
    // relay's secrets report ok.
    EXPECT_NE(sent.body.find(R"("forwarded_to":")" + a->url + R"(","ok":true)"), std::string::npos)
        << sent.body;
  }
  // The agent with a third secret refused the relay with 401, which the relay reports as
  // receiver_http.
  EXPECT_NE(
      sent.body.find(R"("forwarded_to":")" + other.url + R"(","ok":false,"receiver_http":401)"),
      std::string::npos)
      << sent.body;
  EXPECT_TRUE(stillOld.process->waitForStdout("rotated", 10s));
  EXPECT_TRUE(alreadyNew.process->waitForStdout("rotated", 10s));
  // The refused agent showed nothing.
  EXPECT_EQ(other.process->stdoutText(), "");
}

TEST(SigningAgent, AllowFromRefusesOtherPeersBeforeTheirBody) {
  const auto relay = relayWith();
  Agent local = startAgent(relay->port(), {"--allow-from", "127.0.0.1"});
  Agent faraway = startAgent(relay->port(), {"--allow-from", "10.0.0.0/8,192.168.0.0/16"});
  for (const Agent* a : {&local, &faraway}) {
    ASSERT_TRUE(healthShows(relay->port(), "\"" + a->url + "\""));
  }
  const HttpAnswer sent = postJson(relay->port(), "/notify", R"({"title":"allowed","body":"b"})");
  EXPECT_NE(sent.body.find(R"("forwarded_to":")" + local.url + R"(","ok":true)"), std::string::npos)
      << sent.body;
  EXPECT_NE(
      sent.body.find(R"("forwarded_to":")" + faraway.url + R"(","ok":false,"receiver_http":403)"),
      std::string::npos)
      << sent.body;
  EXPECT_TRUE(local.process->waitForStdout("allowed", 10s));

  // From 127.0.0.2, with a head that promises a body never sent: the answer comes at once.
  RawConnection other(local.port, 10s, "127.0.0.2");
  // The head promises 1000 bytes that never come. An answer arriving now shows the address is
  // checked on the head alone, before any body is read.
  other.send(
      "POST /notify HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "content-length: 1000\r\n\r\n");
  const HttpAnswer refused = other.readAnswer();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"detail":"This address may not deliver here"})");
  // The agent closed the connection after refusing.
  EXPECT_TRUE(other.closedByPeer());
  std::this_thread::sleep_for(200ms);
  // Still only the one line from the relay's "allowed" delivery.
  EXPECT_EQ(local.process->stdoutLines().size(), 1u);
  EXPECT_EQ(faraway.process->stdoutText(), "");
}

TEST(SigningAgent, StartUpWarningAndAFileThatCannotBeUsed) {
  const TempDir dir("relay-signing");
  const auto relay = relayWith();
  const std::string warning = "with neither --secret-file nor --allow-from";
  {
    // Listening on every interface with neither protection gives the warning.
    Agent open = startAgent(relay->port(), {}, {}, "0.0.0.0:0");
    EXPECT_NE(open.process->stderrText().find(warning), std::string::npos)
        << open.process->stderrText();
    Agent guarded =
        startAgent(relay->port(), {"--secret-file", secretsFile(dir, "secrets", secret(1) + "\n")},
                   {}, "0.0.0.0:0");
    EXPECT_EQ(guarded.process->stderrText().find(warning), std::string::npos);
    // With a secret file the agent announces that it takes signed deliveries only.
    EXPECT_NE(guarded.process->stderrText().find("Taking signed deliveries only"),
              std::string::npos);
    // The default loopback address gives no warning even without protection.
    Agent loopback = startAgent(relay->port(), {});
    EXPECT_EQ(loopback.process->stderrText().find(warning), std::string::npos);
  }
  const std::string key = secret(1);
  // 0644 lets group and others read the file, which the agent refuses.
  const std::string readable = secretsFile(dir, "readable", key + "\n", 0644);
  // The same unusable file given once by flag and once by environment variable; the report names
  // whichever source was used.
  for (const auto& [args, env, source] :
       {std::tuple{std::vector<std::string>{"--secret-file", readable}, Environment{},
                   std::string("--secret-file")},
        std::tuple{std::vector<std::string>{}, Environment{{"NOTIFY_SECRET_FILE", readable}},
                   std::string("NOTIFY_SECRET_FILE")}}) {
    SCOPED_TRACE(source);
    std::vector<std::string> all = {"--relay", "http://127.0.0.1:" + std::to_string(relay->port())};
    all.insert(all.end(), args.begin(), args.end());
    RelayProcess agent(RECEIVER_BINARY, all, env);
    // The agent stops with exit status 64, where the relay used 1.
    EXPECT_EQ(agent.waitForExit(), 64);
    EXPECT_TRUE(agent.stderrText().starts_with(
        "notification-receiver: " + source + " " + readable +
        ": its group or other users may use it; allow only its owner (chmod 600 or 400)\n"))
        << agent.stderrText();
    // The secret's base64 part never appears in the refusal.
    EXPECT_EQ(agent.stderrText().find(key.substr(6)), std::string::npos);
  }
}

}  // namespace
}  // namespace relay::e2e
