// The delivery request against scripted receivers on loopback: the bytes on the wire, the
// redirect rule, the answer, the failure texts, the time limit and the connections.
#include "delivery/delivery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery/delivery_support.hpp"
#include "support/library_text.hpp"
#include "support/ports.hpp"
#include "support/scripted_receiver.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::answerBytes;
using test::answerOf;
using test::describe;
using test::Gate;
using test::ReceivedRequest;
using test::ReceiverConnection;
using test::ScriptedReceiver;

const std::string kUserAgent = "notification-relay/" RELAY_VERSION;

std::string gzipped(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Requests seen by a receiver, shared with its thread.
class Recorder {
 public:
  void add(ReceivedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::vector<ReceivedRequest> all() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

// A script that reads one request per connection, records it and sends what `answer` gives.
ScriptedReceiver::Script answering(std::shared_ptr<Recorder> recorder,
                                   std::function<std::string(const ReceivedRequest&)> answer) {
  return [recorder, answer](ReceiverConnection& connection) {
    auto request = connection.readRequest();
    if (!request) return;
    recorder->add(*request);
    connection.send(answer(*request));
  };
}

std::string target(const ReceivedRequest& r) {
  auto first = r.requestLine.find(' ');
  auto last = r.requestLine.rfind(' ');
  return r.requestLine.substr(first + 1, last - first - 1);
}

class DeliveryTest : public test::DeliveryFixture {};

TEST_F(DeliveryTest, RequestBytesAreExactlyTheFiveHeadersAndTheBody) {
  const struct {
    const char* name;
    std::string urlTail;  // after the port
    std::string target;
    std::string body;
    std::string contentLength;
  } cases[] = {
      {"path and query, fragment not sent", "/notify?a=1&b=x%20y#frag", "/notify?a=1&b=x%20y",
       R"({"title":"hello"})", "17"},
      {"non-ASCII counts bytes", "/n", "/n", "{\"t\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}", "14"},
      {"no path", "", "/", "{}", "2"},
      {"1,024 bytes: no expect", "/kb", "/kb", "\"" + std::string(1022, 'k') + "\"", "1024"},
      {"64 KiB: no expect", "/64k", "/64k", "\"" + std::string(64 * 1024 - 2, 'k') + "\"", "65536"},
      {"large body: no expect, not chunked", "/big", "/big",
       "\"" + std::string(2 * 1024 * 1024, 'x') + "\"", "2097154"},
  };
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver receiver(
      answering(recorder, [](const ReceivedRequest&) { return answerBytes(200, {}, "ok"); }));
  DeliveryClient client(io);
  std::string host = "127.0.0.1:" + std::to_string(receiver.port());
  for (const auto& c : cases) {
    auto outcome = deliverOnce(client, receiver.url(c.urlTail), c.body);
    ASSERT_NE(answerOf(outcome), nullptr) << c.name << ": " << describe(outcome);
    auto requests = recorder->all();
    ASSERT_FALSE(requests.empty()) << c.name;
    std::string expected = "POST " + c.target +
                           " HTTP/1.1\r\n"
                           "host: " +
                           host +
                           "\r\n"
                           "content-type: application/json\r\n"
                           "content-length: " +
                           c.contentLength +
                           "\r\n"
                           "accept-encoding: gzip\r\n"
                           "user-agent: " +
                           kUserAgent + "\r\n\r\n" + c.body;
    // Compared as a whole: an extra header, a capitalised name or a chunked body all differ.
    EXPECT_TRUE(requests.back().raw == expected)
        << c.name << "\n got: " << requests.back().raw.substr(0, 400)
        << "\nwant: " << expected.substr(0, 400);
  }
}

TEST_F(DeliveryTest, A303IsFollowedByABodilessGetToTheResolvedLocation) {
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver receiver(answering(recorder, [](const ReceivedRequest& r) {
    if (target(r) == "/a/first") return answerBytes(303, {"location: ../second?x=1"}, "drained");
    return answerBytes(201, {"content-type: application/json"}, R"({"final":true})");
  }));
  DeliveryClient client(io);
  auto outcome = deliverOnce(client, receiver.url("/a/first"), R"({"n":1})");
  const auto* answer = answerOf(outcome);
  ASSERT_NE(answer, nullptr) << describe(outcome);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"final":true})");
  EXPECT_EQ(answer->headers.at("content-type"), "application/json");

  auto requests = recorder->all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "POST /a/first HTTP/1.1");
  EXPECT_EQ(requests[1].raw,
            "GET /second?x=1 HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(receiver.port()) +
                "\r\naccept-encoding: gzip\r\nuser-agent: " + kUserAgent + "\r\n\r\n");
  EXPECT_EQ(receiver.accepted(), 2);
}

TEST_F(DeliveryTest, RedirectChainsFollowTheRuleAndStopWithTheirTexts) {
  // Each route: the target and the answer to it. "{base}" stands for http://127.0.0.1:<port>.
  using Routes = std::vector<std::pair<std::string, std::string>>;
  auto redirect = [](int status, const std::string& location) {
    return answerBytes(status, {"location: " + location}, "redirect body");
  };
  auto done = answerBytes(200, {}, "done");
  const struct {
    const char* name;
    Routes routes;
    int status;  // of the final answer, 0 when the delivery fails
    std::string failure;
    std::vector<std::string> targets;  // requested, in order
  } cases[] = {
      {"307 ends a POST", {{"/start", redirect(307, "/b")}}, 307, "", {"/start"}},
      {"308 ends a POST", {{"/start", redirect(308, "/b")}}, 308, "", {"/start"}},
      {"301 ends a POST", {{"/start", redirect(301, "/b")}}, 301, "", {"/start"}},
      {"302 ends a POST", {{"/start", redirect(302, "/b")}}, 302, "", {"/start"}},
      {"five 303 then 200",
       {{"/start", redirect(303, "/r1")},
        {"/r1", redirect(303, "/r2")},
        {"/r2", redirect(303, "/r3")},
        {"/r3", redirect(303, "/r4")},
        {"/r4", redirect(303, "/r5")},
        {"/r5", done}},
       200,
       "",
       {"/start", "/r1", "/r2", "/r3", "/r4", "/r5"}},
      {"a GET follows 301, 302, 307 and 308",
       {{"/start", redirect(303, "/a")},
        {"/a", redirect(301, "/b")},
        {"/b", redirect(302, "{base}/c")},
        {"/c", redirect(307, "/d")},
        {"/d", redirect(308, "/e")},
        {"/e", done}},
       200,
       "",
       {"/start", "/a", "/b", "/c", "/d", "/e"}},
      {"six 303 exceed the limit",
       {{"/start", redirect(303, "/r1")},
        {"/r1", redirect(303, "/r2")},
        {"/r2", redirect(303, "/r3")},
        {"/r3", redirect(303, "/r4")},
        {"/r4", redirect(303, "/r5")},
        {"/r5", redirect(303, "/r6")},
        {"/r6", done}},
       0,
       "DeliveryError: Redirect limit exceeded, uri={base}/r5",
       {"/start", "/r1", "/r2", "/r3", "/r4", "/r5"}},
      {"a loop back to the first URL",
       {{"/start", redirect(303, "/a")}, {"/a", redirect(302, "/start")}},
       0,
       "DeliveryError: Redirect loop detected, uri={base}/start",
       {"/start", "/a"}},
      {"a loop onto itself",
       {{"/start", redirect(303, "/a")}, {"/a", redirect(307, "/a")}},
       0,
       "DeliveryError: Redirect loop detected, uri={base}/a",
       {"/start", "/a"}},
      {"a redirect without location",
       {{"/start", answerBytes(303, {}, "")}},
       0,
       "Redirect answer 303 has no location header",
       {"/start"}},
      {"a redirect to another scheme",
       {{"/start", redirect(303, "ftp://127.0.0.1/x")}},
       0,
       "Unsupported scheme \"ftp\" in ftp://127.0.0.1/x",
       {"/start"}},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    int port = 0;
    auto base = [&port] { return "http://127.0.0.1:" + std::to_string(port); };
    auto expand = [&base](std::string text) {
      for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
        text.replace(at, 6, base());
      }
      return text;
    };
    ScriptedReceiver receiver(answering(recorder, [&c, &expand](const ReceivedRequest& r) {
      for (const auto& [path, answer] : c.routes) {
        if (target(r) == path) return expand(answer);
      }
      return answerBytes(404, {}, "");
    }));
    port = receiver.port();
    DeliveryClient client(io);
    auto outcome = deliverOnce(client, receiver.url("/start"), "{}");
    if (c.status != 0) {
      const auto* answer = answerOf(outcome);
      ASSERT_NE(answer, nullptr) << c.name << ": " << describe(outcome);
      EXPECT_EQ(answer->status, c.status) << c.name;
      // A followed redirect's body is dropped; a final 3xx keeps its own.
      EXPECT_EQ(answer->body, c.status == 200 ? "done" : "redirect body") << c.name;
    } else {
      EXPECT_EQ(describe(outcome), expand(c.failure)) << c.name;
    }
    std::vector<std::string> targets;
    for (const auto& r : recorder->all()) targets.push_back(target(r));
    EXPECT_EQ(targets, c.targets) << c.name;
    // One connection per hop, each closed by the client.
    EXPECT_TRUE(receiver.waitFinished(static_cast<int>(c.targets.size()), 5s)) << c.name;
    EXPECT_EQ(receiver.closedByClient(), static_cast<int>(c.targets.size())) << c.name;
  }
}

TEST_F(DeliveryTest, AnswerHeadersAreJoinedAndGzipIsUndone) {
  const std::string json = R"({"reply":"gzipped","pad":")" + std::string(300, 'z') + "\"}";
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver receiver(answering(recorder, [&json](const ReceivedRequest& r) {
    if (target(r) == "/gzip") {
      return answerBytes(200, {"Content-Type: application/json", "Content-Encoding: gzip"},
                         gzipped(json));
    }
    return answerBytes(202, {"X-Tag: a \t", "x-tag: b", "Set-Cookie: c=1", "x-TAG:c  "}, "plain");
  }));
  DeliveryClient client(io);

  auto zipped = deliverOnce(client, receiver.url("/gzip"), "{}");
  const auto* answer = answerOf(zipped);
  ASSERT_NE(answer, nullptr) << describe(zipped);
  EXPECT_EQ(answer->body, json);
  EXPECT_EQ(answer->headers.at("content-encoding"), "gzip");

  auto tagged = deliverOnce(client, receiver.url("/tags"), "{}");
  answer = answerOf(tagged);
  ASSERT_NE(answer, nullptr) << describe(tagged);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "plain");
  const std::map<std::string, std::string> expected = {
      {"x-tag", "a,b,c"}, {"set-cookie", "c=1"}, {"content-length", "5"}};
  EXPECT_EQ(answer->headers, expected);
}

TEST_F(DeliveryTest, ReceiverFailuresGiveSocketAndHttpLevelTexts) {
  const struct {
    const char* name;
    std::function<void(ReceiverConnection&)> script;
    std::string failure;  // "{url}" stands for the receiver URL, "{curl}" for curl's message
  } cases[] = {
      {"closed before the head",
       [](ReceiverConnection& c) {
         c.readRequest();
         c.close();
       },
       "DeliveryError: {curl}, uri={url}"},
      {"closed in the body",
       [](ReceiverConnection& c) {
         c.readRequest();
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789");
         c.close();
       },
       "DeliveryError: {curl}, uri={url}"},
      {"not an HTTP answer",
       [](ReceiverConnection& c) {
         c.readRequest();
         c.send("hello there\r\n\r\n");
         c.close();
       },
       "DeliveryError: {curl}, uri={url}"},
      {"reset",
       [](ReceiverConnection& c) {
         c.readRequest();
         c.reset();
       },
       "DeliveryError with Connection reset by peer, uri={url}"},
  };
  for (const auto& c : cases) {
    ScriptedReceiver receiver(c.script);
    DeliveryClient client(io);
    std::string url = receiver.url("/r");
    auto outcome = deliverOnce(client, url, "{}");
    std::string want = c.failure;
    want.replace(want.find("{url}"), 5, url);
    EXPECT_TRUE(test::matchesWithCurlsWords(describe(outcome), want)) << c.name;
  }
}

TEST_F(DeliveryTest, UnusableUrlsFailAtOnceWithoutAConnection) {
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver receiver(
      answering(recorder, [](const ReceivedRequest&) { return answerBytes(200, {}, ""); }));
  std::string port = std::to_string(receiver.port());
  const struct {
    std::string url;
    std::string failure;
  } cases[] = {
      {"http://127.0.0.1:abc/x", "{curl}"},  // curl's URL parser's message
      {"ftp://127.0.0.1:" + port + "/x",
       "Unsupported scheme \"ftp\" in ftp://127.0.0.1:" + port + "/x"},
      {"http://:" + port + "/x", "{curl}"},
  };
  DeliveryClient client(io);
  for (const auto& c : cases) {
    auto outcome = deliverOnce(client, c.url, "{}");
    EXPECT_EQ(answerOf(outcome), nullptr) << c.url;
    EXPECT_TRUE(test::matchesWithCurlsWords(describe(outcome), c.failure)) << c.url;
  }
  EXPECT_EQ(receiver.accepted(), 0);
}

TEST_F(DeliveryTest, RefusedPortNamesTheSocketErrorAndTheUrlAsGiven) {
  // Written in a form the URL parser normalises; the text keeps it as given.
  const test::RefusedPort refused;
  std::string url = "http://127.000.000.001:" + std::to_string(refused.port()) + "/x";
  DeliveryClient client(io);
  auto outcome = deliverOnce(client, url, "{}");
  EXPECT_EQ(describe(outcome), "DeliveryError with Connection refused, uri=" + url);
}

TEST_F(DeliveryTest, AnswerOverItsBoundsFailsTheDelivery) {
  std::vector<std::string> bulkyHead;
  for (int i = 0; i < 300; ++i) bulkyHead.push_back("x-filler: " + std::string(1000, 'f'));
  const struct {
    const char* name;
    std::string answer;
    std::string failure;  // after "DeliveryError: "; empty when the answer fits
  } cases[] = {
      {"exactly the limit", answerBytes(200, {}, std::string(1000, 'a')), ""},
      {"one byte over", answerBytes(200, {}, std::string(1001, 'a')),
       "Answer body exceeds 1000 bytes"},
      {"small on the wire, over once decoded",
       answerBytes(200, {"content-encoding: gzip"}, gzipped(std::string(5000, 'a'))),
       "Answer body exceeds 1000 bytes"},
      {"a refusal's body counts too", answerBytes(500, {}, std::string(1001, 'a')),
       "Answer body exceeds 1000 bytes"},
      {"a head of 300 kB", answerBytes(200, bulkyHead, "{}"), "Answer head exceeds 262144 bytes"},
  };
  DeliveryLimits limits;
  limits.maxAnswerBytes = 1000;
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    ScriptedReceiver receiver(
        answering(recorder, [&c](const ReceivedRequest&) { return c.answer; }));
    DeliveryClient client(io, limits);
    std::string url = receiver.url("/big");
    auto outcome = deliverOnce(client, url, "{}");
    if (c.failure.empty()) {
      const auto* answer = answerOf(outcome);
      ASSERT_NE(answer, nullptr) << c.name << ": " << describe(outcome);
      EXPECT_EQ(answer->body.size(), 1000u) << c.name;
    } else {
      EXPECT_EQ(describe(outcome), "DeliveryError: " + c.failure + ", uri=" + url) << c.name;
    }
  }
}

TEST_F(DeliveryTest, TwoDeliveriesToOneReceiverUseTwoConnections) {
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver receiver(
      answering(recorder, [](const ReceivedRequest&) { return answerBytes(200, {}, "ok"); }));
  DeliveryClient client(io);
  for (int i = 0; i < 2; ++i) {
    auto outcome = deliverOnce(client, receiver.url("/n"), "{}");
    EXPECT_NE(answerOf(outcome), nullptr) << describe(outcome);
  }
  ASSERT_TRUE(receiver.waitFinished(2, 5s));
  EXPECT_EQ(receiver.accepted(), 2);
  EXPECT_EQ(receiver.closedByClient(), 2);
}

// One client's deliveries in turn, each ending another way: the request that each one sends and
// the text of each failure are those of a first delivery, whatever the one before did (the
// client carries its curl handles from one delivery to the next, never their connections).
TEST_F(DeliveryTest, DeliveriesInTurnOnOneClientSendTheirOwnRequestAndGiveTheirOwnTexts) {
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver receiver([recorder](ReceiverConnection& connection) {
    auto request = connection.readRequest();
    if (!request) return;
    recorder->add(*request);
    const std::string path = target(*request);
    if (path == "/reset") {
      connection.reset();
    } else if (path == "/see-other") {
      connection.send(answerBytes(303, {"location: /after"}, "drained"));
    } else if (path == "/old") {
      connection.send("HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok");
    } else {
      connection.send(answerBytes(200, {}, "ok"));
    }
  });
  const test::RefusedPort refused;
  const std::string host = "127.0.0.1:" + std::to_string(receiver.port());
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nhost: " + host +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\naccept-encoding: gzip\r\nuser-agent: " + kUserAgent + "\r\n\r\n" + body;
  };
  const std::string get = "GET /after HTTP/1.1\r\nhost: " + host +
                          "\r\naccept-encoding: gzip\r\nuser-agent: " + kUserAgent + "\r\n\r\n";
  const std::string big = "\"" + std::string(1536 * 1024, 'b') + "\"";
  const struct {
    const char* name;
    std::string url;
    std::string body;
    std::string outcome;                // describe()'s text
    std::vector<std::string> requests;  // what the receiver got, in order
  } steps[] = {
      {"answered", receiver.url("/a"), R"({"n":1})", "(answered 200)", {post("/a", R"({"n":1})")}},
      {"refused",
       refused.url("/x"),
       "{}",
       "DeliveryError with Connection refused, uri=" + refused.url("/x"),
       {}},
      {"answered after a refusal", receiver.url("/b"), "{}", "(answered 200)", {post("/b", "{}")}},
      {"reset",
       receiver.url("/reset"),
       "{}",
       "DeliveryError with Connection reset by peer, uri=" + receiver.url("/reset"),
       {post("/reset", "{}")}},
      {"a 303 and its GET",
       receiver.url("/see-other"),
       R"({"n":2})",
       "(answered 200)",
       {post("/see-other", R"({"n":2})"), get}},
      {"a POST after a GET",
       receiver.url("/c"),
       R"({"n":3})",
       "(answered 200)",
       {post("/c", R"({"n":3})")}},
      {"an HTTP/1.0 answer", receiver.url("/old"), "{}", "(answered 200)", {post("/old", "{}")}},
      {"HTTP/1.1 after an HTTP/1.0 answer, a body above 1 MiB without expect",
       receiver.url("/d"),
       big,
       "(answered 200)",
       {post("/d", big)}},
      {"a small body after a large one",
       receiver.url("/e"),
       "{}",
       "(answered 200)",
       {post("/e", "{}")}},
  };
  DeliveryClient client(io);
  std::size_t seen = 0;
  int connections = 0;
  for (const auto& step : steps) {
    auto outcome = deliverOnce(client, step.url, step.body);
    EXPECT_EQ(describe(outcome), step.outcome) << step.name;
    auto requests = recorder->all();
    ASSERT_EQ(requests.size(), seen + step.requests.size()) << step.name;
    for (std::size_t i = 0; i < step.requests.size(); ++i) {
      EXPECT_TRUE(requests[seen + i].raw == step.requests[i])
          << step.name << "\n got: " << requests[seen + i].raw.substr(0, 300)
          << "\nwant: " << step.requests[i].substr(0, 300);
    }
    seen = requests.size();
    connections += static_cast<int>(step.requests.size());
  }
  // Every request on a connection of its own, each closed by the relay or the receiver.
  ASSERT_TRUE(receiver.waitFinished(connections, 5s));
  EXPECT_EQ(receiver.accepted(), connections);
}

// The slow receiver answers only when the test opens its gate.
asio::awaitable<void> waitOutSlowReceiver(DeliveryClient& client, std::string slowUrl,
                                          std::string fastUrl, Gate& gate,
                                          std::vector<DeliveryOutcome>& outcomes,
                                          std::chrono::steady_clock::duration& firstTook) {
  auto started = std::chrono::steady_clock::now();
  auto slow = client.deliver(std::move(slowUrl), "{}");
  DeliveryOutcome first = co_await std::move(slow);
  firstTook = std::chrono::steady_clock::now() - started;
  outcomes.push_back(std::move(first));
  auto fast = client.deliver(std::move(fastUrl), "{}");
  DeliveryOutcome second = co_await std::move(fast);
  outcomes.push_back(std::move(second));
  gate.open();
}

TEST_F(DeliveryTest, WaitRunsOutWhileTheTransferRunsOnAndEndsCleanly) {
  Gate gate;
  ScriptedReceiver slow([&gate](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    gate.wait(10s);
    c.send(answerBytes(200, {}, "late"));
  });
  auto recorder = std::make_shared<Recorder>();
  ScriptedReceiver fast(
      answering(recorder, [](const ReceivedRequest&) { return answerBytes(200, {}, "fast"); }));
  DeliveryLimits limits;
  limits.wait = 200ms;
  DeliveryClient client(io, limits);
  int descriptorsBefore = test::openDescriptors();

  std::vector<DeliveryOutcome> outcomes;
  std::chrono::steady_clock::duration firstTook{};
  // Returns only once nothing is left on the loop, the late transfer included.
  runToEnd(
      waitOutSlowReceiver(client, slow.url("/slow"), fast.url("/fast"), gate, outcomes, firstTook));

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(describe(outcomes[0]),
            "DeliveryTimeout after 0:00:00.200000: the delivery did not complete");
  EXPECT_GE(firstTook, 200ms);
  const auto* answer = answerOf(outcomes[1]);
  ASSERT_NE(answer, nullptr) << describe(outcomes[1]);
  EXPECT_EQ(answer->body, "fast");
  // The late answer was read and the client closed the connection.
  ASSERT_TRUE(slow.waitFinished(1, 5s));
  ASSERT_TRUE(fast.waitFinished(1, 5s));
  EXPECT_EQ(slow.closedByClient(), 1);
  EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
}

TEST_F(DeliveryTest, AbandonedTransferIsEndedAtTheAbandonBound) {
  std::atomic<bool> peerClosed{false};
  ScriptedReceiver silent([&peerClosed](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    peerClosed = c.waitForPeerClose(10s);
    c.close();
  });
  DeliveryLimits limits;
  limits.wait = 100ms;
  limits.abandonAfter = 400ms;
  DeliveryClient client(io, limits);
  int descriptorsBefore = test::openDescriptors();

  std::optional<DeliveryOutcome> outcome;
  runToEnd(test::deliverInto(client, silent.url("/never"), "{}", outcome));

  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(*outcome),
            "DeliveryTimeout after 0:00:00.100000: the delivery did not complete");
  ASSERT_TRUE(silent.waitFinished(1, 5s));
  EXPECT_TRUE(peerClosed) << "the abandoned transfer kept its connection open";
  EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
}

// A port that takes connections into its backlog and never answers them.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_;
  int port_ = 0;
};

struct ChurnCase {
  std::string url;
  std::string outcome;  // as describe() gives it
};

// Delivers to `cases` in turn, starting at `first`, and notes every outcome that differs.
asio::awaitable<void> deliverInTurn(DeliveryClient& client, const std::vector<ChurnCase>& cases,
                                    std::size_t first, std::size_t count,
                                    std::vector<std::string>& wrong) {
  for (std::size_t i = 0; i < count; ++i) {
    const ChurnCase& c = cases[(first + i) % cases.size()];
    auto delivery = client.deliver(c.url, "{}");
    DeliveryOutcome outcome = co_await std::move(delivery);
    if (!test::matchesWithCurlsWords(describe(outcome), c.outcome)) {
      wrong.push_back(c.url + ": " + describe(outcome));
    }
  }
}

// Many deliveries at once, ending every way a delivery can end, make curl open and close sockets
// whose numbers are soon reused: a socket still watched after curl closed it, or closed twice,
// would hang or fail a later delivery that got its number, or close a descriptor of someone else.
TEST_F(DeliveryTest, ManyDeliveriesEndingEveryWayKeepTheirOutcomesAndLeaveNoDescriptor) {
  ScriptedReceiver answering([](ReceiverConnection& c) {
    if (c.readRequest()) c.send(answerBytes(200, {}, "ok"));
  });
  ScriptedReceiver closing([](ReceiverConnection& c) {
    c.readRequest();
    c.close();
  });
  ScriptedReceiver resetting([](ReceiverConnection& c) {
    c.readRequest();
    c.reset();
  });
  SilentPort silent;
  const test::RefusedPort refusedPort;
  const std::string refused = refusedPort.url("/x");
  const std::vector<ChurnCase> cases = {
      {answering.url("/a"), "(answered 200)"},
      {closing.url("/c"), "DeliveryError: {curl}, uri=" + closing.url("/c")},
      {resetting.url("/r"),
       "DeliveryError with Connection reset by peer, uri=" + resetting.url("/r")},
      {refused, "DeliveryError with Connection refused, uri=" + refused},
      // By name: the resolver's own descriptors come and go too.
      {"http://localhost:" + std::to_string(answering.port()) + "/n", "(answered 200)"},
      {silent.url("/s"), "DeliveryTimeout after 0:00:02.000000: the delivery did not complete"},
  };
  DeliveryLimits limits;
  limits.wait = 2s;
  limits.abandonAfter = 2500ms;
  DeliveryClient client(io, limits);
  const int descriptorsBefore = test::openDescriptors();

  constexpr std::size_t kCallers = 24;
  constexpr std::size_t kEach = 12;
  std::vector<std::string> wrong;
  for (std::size_t i = 0; i < kCallers; ++i) {
    asio::co_spawn(io, deliverInTurn(client, cases, i, kEach, wrong), asio::detached);
  }
  io.run();

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong outcomes, the first: " << wrong.front();
  EXPECT_EQ(client.inFlight(), 0u);
  EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
}

asio::awaitable<void> raceAgainstShortTimer(DeliveryClient& client, std::string url, Gate& gate,
                                            bool& timerWon) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  auto delivery = client.deliver(std::move(url), "{}");
  auto sleep = timer.async_wait(asio::use_awaitable);
  auto raced = std::move(delivery) || std::move(sleep);
  auto result = co_await std::move(raced);
  timerWon = std::holds_alternative<std::monostate>(result);
  gate.open();
}

TEST_F(DeliveryTest, CancellingTheWaitDoesNotWaitForTheTransfer) {
  Gate gate;
  ScriptedReceiver slow([&gate](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    gate.wait(10s);
    c.send(answerBytes(200, {}, "late"));
  });
  DeliveryLimits limits;
  limits.wait = 60s;
  DeliveryClient client(io, limits);
  bool timerWon = false;
  auto started = std::chrono::steady_clock::now();
  runToEnd(raceAgainstShortTimer(client, slow.url("/slow"), gate, timerWon));
  EXPECT_TRUE(timerWon);
  // The gate opened only after the race: a wait that ignored the cancellation would have held
  // the race for the whole minute, or until the receiver's own 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  ASSERT_TRUE(slow.waitFinished(1, 5s));
  EXPECT_EQ(slow.closedByClient(), 1);
}

TEST_F(DeliveryTest, DestroyingTheClientEndsTransfersAndCompletesWaiters) {
  std::atomic<bool> peerClosed{false};
  ScriptedReceiver silent([&peerClosed](ReceiverConnection& c) {
    if (!c.readRequest()) return;
    peerClosed = c.waitForPeerClose(10s);
  });
  auto client = std::make_unique<DeliveryClient>(io);
  std::optional<DeliveryOutcome> outcome;
  asio::co_spawn(io, test::deliverInto(*client, silent.url("/never"), "{}", outcome),
                 asio::detached);
  // Let the request reach the receiver, then drop the client under the waiting caller.
  asio::steady_timer timer(io, 300ms);
  timer.async_wait([&client](boost::system::error_code) { client.reset(); });
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(describe(*outcome), "DeliveryError: the delivery client was closed");
  ASSERT_TRUE(silent.waitFinished(1, 5s));
  EXPECT_TRUE(peerClosed);
}

}  // namespace
}  // namespace relay
