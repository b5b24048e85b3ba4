// The shared registry's other ways to Redis, against real servers: TLS (rediss://) to a
// redis-server that speaks only TLS, with certificates made here; a Unix socket; and Redis
// Sentinel, through a failover while two relays take registrations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own: the e2e sources compile in unity batches, beside other files' helpers.
namespace relay::e2e::transport {
namespace {

using test::RedisServer;
using test::RedisServerTransport;
using test::SentinelServer;
using test::TempDir;

HttpAnswer addClient(std::uint16_t port, std::string_view endpoint) {
  return postJson(port, "/addClient", registrationBody(9, endpoint));
}

std::string healthBody(std::uint16_t port) {
  return sendAndRead(port, requestText("GET", "/health")).body;
}

std::string receiverUrl(std::string_view endpoint) {
  return "http://127.0.0.1:9" + std::string(endpoint);
}

// Two CAs; from the first, a server certificate that names only the host "localhost" and one that
// names it and 127.0.0.1.
bool makeCertificates(const TempDir& dir) {
  dir.write("server.ext", "subjectAltName=DNS:localhost\n");
  dir.write("both.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const std::string ca = " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string make =
      "cd '" + dir.path().string() + "' && openssl" + ca +
      " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Registry Test CA' && openssl" + ca +
      " -keyout other.key -out other.crt -days 2 -subj '/CN=Another Test CA' && openssl req"
      " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out"
      " server.csr -subj '/CN=localhost' && openssl x509 -req -in server.csr -CA ca.crt -CAkey"
      " ca.key -CAcreateserial -days 2 -extfile server.ext -out server.crt && openssl req -newkey"
      " ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout both.key -out both.csr -subj"
      " '/CN=localhost' && openssl x509 -req -in both.csr -CA ca.crt -CAkey ca.key"
      " -CAcreateserial -days 2 -extfile both.ext -out both.crt";
  return std::system(("(" + make + ") > '" + dir.file("openssl.log") + "' 2>&1").c_str()) == 0;
}

// The relay connects over TLS only to a server whose certificate chains to its trust store and
// names the host it was given; any other is refused with the reason, SEVERE, and the registry
// answers 503 meanwhile, without the relay ending.
TEST(RegistryOverTls, TheCertificateMustChainToTheTrustStoreAndNameTheHost) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir)) << dir.read("openssl.log");
  RedisServerTransport tls;
  tls.tlsCertFile = dir.file("server.crt");
  tls.tlsKeyFile = dir.file("server.key");
  RedisServer redis(tls, {"--requirepass", "pw-tls"});
  const std::string port = std::to_string(redis.port());
  const struct {
    const char* name;
    std::string host;
    std::string caFile;   // empty: the system's trust store
    const char* refusal;  // the reason in the log, or nullptr when the connection is made
  } cases[] = {
      {"its CA, its name", "localhost", dir.file("ca.crt"), nullptr},
      {"another CA", "localhost", dir.file("other.crt"),
       "TLS: the certificate of localhost was refused (unable to get local issuer certificate)"},
      {"the system's trust store", "localhost", "",
       "TLS: the certificate of localhost was refused (unable to get local issuer certificate)"},
      {"an address the certificate does not name", "127.0.0.1", dir.file("ca.crt"),
       "TLS: the certificate of 127.0.0.1 was refused (IP address mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                    {"VRX_REGISTRY_URL", "rediss://:pw-tls@" + c.host + ":" + port}};
    if (!c.caFile.empty()) env.emplace_back("VRX_REGISTRY_CA_FILE", c.caFile);
    auto relay = RelayProcess::listening(env);
    const std::string endpoint = std::string("/") + (c.refusal ? "refused" : "kept");
    const HttpAnswer added = addClient(relay->port(), endpoint);
    if (c.refusal == nullptr) {
      EXPECT_EQ(added.status, 200) << added.body;
      EXPECT_TRUE(relay->waitForStdout("Registry connected to rediss://:***@localhost:" + port));
      EXPECT_NE(healthBody(relay->port()).find(receiverUrl(endpoint)), std::string::npos);
      continue;
    }
    EXPECT_EQ(added.status, 503);
    EXPECT_NE(added.body.find(c.refusal), std::string::npos) << added.body;
    EXPECT_TRUE(
        relay->waitForStdout("SEVERE Korvalen IT: Korvalen Beaconhall/Proxy: Registry: no "
                             "connection to Redis (" +
                             std::string(c.refusal) + ") at rediss://:***@" + c.host))
        << relay->stdoutText();
    EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/health")).status, 503);
    EXPECT_TRUE(relay->running());
    EXPECT_EQ(relay->stdoutText().find("pw-tls"), std::string::npos);
  }
}

// Sentinel over TLS: a Sentinel and a master that speak only TLS, with certificates from the test's
// CA. The relay asks the Sentinel and registers on the master it names (by address: the master's
// certificate names 127.0.0.1); with another CA the Sentinel itself is refused (it sends its CA
// along, which the relay does not trust).
TEST(RegistryOverTls, SentinelAndMasterOverTls) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir)) << dir.read("openssl.log");
  RedisServerTransport tls;
  tls.tlsCertFile = dir.file("both.crt");
  tls.tlsKeyFile = dir.file("both.key");
  RedisServer master(tls);
  SentinelServer sentinel("registry", master.port(), 1,
                          "tls-ca-cert-file " + dir.file("ca.crt") + "\n", tls);
  const std::string url =
      "rediss+sentinel://localhost:" + std::to_string(sentinel.port()) + "/registry";
  const struct {
    std::string caFile;
    std::string refusal;  // empty: the connection is made
  } cases[] = {
      {dir.file("ca.crt"), ""},
      {dir.file("other.crt"),
       "no Sentinel named the master (localhost:" + std::to_string(sentinel.port()) +
           ": TLS: the certificate of localhost was refused (self-signed certificate in "
           "certificate chain))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile);
    auto relay = RelayProcess::listening(Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                                     {"VRX_REGISTRY_URL", url},
                                                     {"VRX_REGISTRY_CA_FILE", c.caFile}});
    const HttpAnswer added = addClient(relay->port(), "/via-sentinel");
    if (c.refusal.empty()) {
      EXPECT_EQ(added.status, 200) << added.body;
      EXPECT_TRUE(
          relay->waitForStdout("Registry connected to " + url +
                               " (the master at 127.0.0.1:" + std::to_string(master.port()) + ")"))
          << relay->stdoutText();
    } else {
      EXPECT_EQ(added.status, 503);
      EXPECT_NE(added.body.find(c.refusal), std::string::npos) << added.body;
    }
  }
}

// A CA file that cannot be used, or one given without a TLS address, ends the start at once.
TEST(RegistryOverTls, CaFileSettingThatCannotBeUsedEndsStartUp) {
  TempDir dir;
  dir.write("empty.pem", "");
  const struct {
    std::string url;
    std::string caFile;
    std::string message;
  } cases[] = {
      {"rediss://localhost:6380", dir.file("missing.pem"),
       "VRX_REGISTRY_CA_FILE: cannot read " + dir.file("missing.pem") +
           ": No such file or directory"},
      {"rediss://localhost:6380", dir.file("empty.pem"),
       "VRX_REGISTRY_CA_FILE: " + dir.file("empty.pem") +
           " holds no PEM certificate that can be "
           "used ("},
      {"redis://localhost:6379", dir.file("empty.pem"),
       "VRX_REGISTRY_CA_FILE: set, but VRX_REGISTRY_URL uses no TLS (rediss:// or "
       "rediss+sentinel://)"},
      {"", dir.file("empty.pem"),
       "VRX_REGISTRY_CA_FILE: set, but VRX_REGISTRY_URL uses no TLS (rediss:// or "
       "rediss+sentinel://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.caFile);
    RelayProcess relay(Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                   {"VRX_REGISTRY_URL", c.url},
                                   {"VRX_REGISTRY_CA_FILE", c.caFile}});
    EXPECT_EQ(relay.waitForExit(), 1);
    EXPECT_TRUE(relay.stderrText().starts_with("notification-relay: " + c.message))
        << relay.stderrText();
    EXPECT_EQ(relay.stdoutText().find("Proxy listening"), std::string::npos);
  }
}

// Over the Unix socket, in database 2: a relay on TCP to the same database sees the same registry,
// and database 0 stays empty.
TEST(RegistryOverUnixSocket, ActsAsOneWithARelayOverTcp) {
  RedisServerTransport overSocket;
  overSocket.unixSocket = true;
  RedisServer redis(overSocket);
  auto local = RelayProcess::listening(
      Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                  {"VRX_REGISTRY_URL", "unix://" + redis.socketPath() + "?db=2"}});
  EXPECT_TRUE(local->waitForStdout("Registry connected to unix://" + redis.socketPath() + "?db=2"))
      << local->stdoutText();
  auto overTcp = RelayProcess::listening(Environment{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"},
                                                     {"VRX_REGISTRY_URL", redis.url() + "/2"}});
  ASSERT_EQ(addClient(local->port(), "/by-socket").status, 200);
  EXPECT_NE(healthBody(overTcp->port()).find(receiverUrl("/by-socket")), std::string::npos);
  EXPECT_EQ(redis.command({"ZCARD", "vrx:registry:order"}), ":0\r\n");

  // The server gone: the socket's own error, then the connection made again.
  redis.stop();
  EXPECT_TRUE(local->waitForStdout("Registry: connection to Redis lost (")) << local->stdoutText();
  EXPECT_EQ(addClient(local->port(), "/during").status, 503);
  redis.start();
  EXPECT_TRUE(local->waitForStdout("Registry connected to unix://", 10s));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while ((status = addClient(local->port(), "/after").status) != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
}

// The names and values of a reply that lists them in turn (SENTINEL MASTER); empty when it is not
// such an array.
std::map<std::string, std::string> fieldsOf(std::string_view reply) {
  std::map<std::string, std::string> fields;
  std::vector<std::string> items;
  std::size_t at = reply.find("\r\n");
  if (!reply.starts_with('*') || at == std::string_view::npos) return fields;
  for (at += 2; at < reply.size() && reply[at] == '$';) {
    const std::size_t end = reply.find("\r\n", at);
    if (end == std::string_view::npos) return {};
    const std::size_t size = std::stoul(std::string(reply.substr(at + 1, end - at - 1)));
    if (end + 2 + size > reply.size()) return {};
    items.emplace_back(reply.substr(end + 2, size));
    at = end + 2 + size + 2;
  }
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) fields[items[i]] = items[i + 1];
  return fields;
}

// Waits until `check` holds, for at most `limit`.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A master, its replica and a Sentinel; two relays registering with wait_replicas=1 throughout a
// failover: one that an operator asks for, and one after the master was killed (it is started again
// and comes back as the new master's replica). Every registration answered 200 is in the registry
// afterwards, and both relays follow the new master. Without wait_replicas the old master of an
// asked-for failover goes on taking (and acknowledging) writes for seconds after the replica was
// promoted, and they are gone when it follows the new one: 302 of 2,116 in one run.
TEST(RegistryViaSentinel, EveryAcknowledgedRegistrationSurvivesAFailover) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the master killed" : "SENTINEL failover");
    RedisServer master;
    RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
    SentinelServer sentinel("registry", master.port());
    const std::string newMaster = std::to_string(replica.port());
    ASSERT_TRUE(eventually([&] {
      return replica.command({"INFO", "replication"}).find("master_link_status:up") !=
                 std::string::npos &&
             sentinel.command({"SENTINEL", "replicas", "registry"}).find(newMaster) !=
                 std::string::npos;
    })) << sentinel.command({"SENTINEL", "replicas", "registry"});

    const std::string url = "redis+sentinel://127.0.0.1:" + std::to_string(sentinel.port()) +
                            "/registry?wait_replicas=1";
    const Environment env{{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_REGISTRY_URL", url}};
    std::unique_ptr<RelayProcess> relays[] = {RelayProcess::listening(env),
                                              RelayProcess::listening(env)};
    for (auto& relay : relays) {
      EXPECT_TRUE(
          relay->waitForStdout("Registry connected to " + url +
                               " (the master at 127.0.0.1:" + std::to_string(master.port()) + ")"))
          << relay->stdoutText();
    }

    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::atomic<bool> failedOver = false;
    std::atomic<bool> done = false;
    std::atomic<int> refused = 0;
    std::atomic<int> afterFailover[2] = {0, 0};
    std::vector<std::thread> senders;
    for (int r = 0; r < 2; ++r) {
      senders.emplace_back([&, r] {
        for (int i = 0; !done; ++i) {
          const std::string endpoint = "/r" + std::to_string(r) + "-" + std::to_string(i);
          if (addClient(relays[r]->port(), endpoint).status == 200) {
            const std::lock_guard lock(mutex);
            acknowledged.insert(receiverUrl(endpoint));
            if (failedOver) ++afterFailover[r];
          } else {
            ++refused;
          }
        }
      });
    }
    std::this_thread::sleep_for(1s);
    if (killed) {
      master.kill();
    } else {
      EXPECT_EQ(sentinel.command({"SENTINEL", "failover", "registry"}), "+OK\r\n");
    }
    EXPECT_TRUE(eventually([&] {
      return sentinel.command({"SENTINEL", "get-master-addr-by-name", "registry"})
                 .find("\r\n" + newMaster + "\r\n") != std::string::npos;
    }));
    // Until a replica follows the new master, nothing confirms the writes: the crashed master
    // comes back (empty, without persistence) and Sentinel makes it the replica. Only once the
    // replica is master: Sentinel names it as soon as it chose it, and a replica still following
    // an empty master would empty itself.
    EXPECT_TRUE(
        eventually([&] { return replica.command({"ROLE"}).starts_with("*3\r\n$6\r\nmaster"); }));
    // And only once Sentinel itself has switched: no failover under way and the new master's port
    // as the master's. A failover can also end in an abort (the promotion not seen in time under
    // load), the old master still the master; started again then, empty, it is taken for the
    // master and the new one made to follow it and empty itself (all registrations before the kill
    // lost, in some runs).
    EXPECT_TRUE(eventually(
        [&] {
          const auto fields = fieldsOf(sentinel.command({"SENTINEL", "master", "registry"}));
          return fields.contains("flags") && fields.at("flags") == "master" &&
                 fields.contains("port") && fields.at("port") == newMaster;
        },
        30s))
        << sentinel.command({"SENTINEL", "master", "registry"}) << sentinel.log();
    if (killed) master.start();
    failedOver = true;
    // Both relays take registrations on the new master for a while.
    EXPECT_TRUE(eventually([&] { return afterFailover[0] > 50 && afterFailover[1] > 50; }, 30s));
    done = true;
    for (auto& sender : senders) sender.join();

    for (auto& relay : relays) {
      EXPECT_TRUE(relay->waitForStdout("(the master at 127.0.0.1:" + newMaster + ")"))
          << relay->stdoutText();
    }
    const std::string health = healthBody(relays[0]->port());
    EXPECT_EQ(healthBody(relays[1]->port()), health);
    std::size_t missing = 0;
    for (const auto& receiver : acknowledged) {
      missing += health.find('"' + receiver + '"') == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged, " << refused
                           << " refused; the new master holds "
                           << replica.command({"ZCARD", "vrx:registry:order"}) << "\nSentinel:\n"
                           << sentinel.log() << "\nthe old master:\n"
                           << master.log() << "\nthe new master:\n"
                           << replica.log();
    EXPECT_GT(acknowledged.size(), 100u);
  }
}

}  // namespace
}  // namespace relay::e2e::transport
