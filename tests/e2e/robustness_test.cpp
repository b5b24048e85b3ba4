// Hardening against the real binary: receivers that hang, break or flood, senders that leave in
// the middle of a notification, and requests whose framing is ambiguous. The relay must keep
// serving, give every receiver its own record, keep its memory bounded, return to the open
// descriptors it started with, and never read two requests out of one.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"
#include "support/library_text.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::e2e {
namespace {

using test::answerBytes;
using test::Gate;
using test::ReceiverConnection;
using test::ScriptedReceiver;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// What each open descriptor of `pid` refers to, one per line, for failure messages.
std::string descriptorList(pid_t pid) {
  std::string out;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + " -> " +
           std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return out;
}

// Waits until `pid` has at most `count` open descriptors; gives the last count seen.
int waitForDescriptors(pid_t pid, int count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int now = openDescriptorsOf(pid);
  while (now > count && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = openDescriptorsOf(pid);
  }
  return now;
}

// The status of each answer in `raw`, answers one after another.
std::vector<int> answerStatuses(std::string_view raw) {
  std::vector<int> statuses;
  for (std::string_view rest = raw; !rest.empty();) {
    const HttpAnswer a = parseAnswer(rest);
    statuses.push_back(a.status);
    rest.remove_prefix(a.raw.size());
  }
  return statuses;
}

// A "Vm…:" figure of /proc/<pid>/status in KiB.
long memoryKb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The relay's environment for memory figures: AddressSanitizer keeps freed blocks in a quarantine
// of 256 MiB by default, which would hide what the relay itself holds.
Environment smallQuarantine() {
  Environment env = anyPort();
  std::string options = "quarantine_size_mb=16";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given) {
    options = std::string(given) + ":" + options;
  }
  env.emplace_back("ASAN_OPTIONS", options);
  return env;
}

void add(std::uint16_t relayPort, int receiverPort, std::string_view endpoint) {
  const HttpAnswer a = sendAndRead(
      relayPort, requestText("POST", "/addClient", registrationBody(receiverPort, endpoint)));
  ASSERT_EQ(a.status, 200) << a.raw;
}

// Milliseconds for one GET /health on a new connection, answer read whole.
double healthMillis(std::uint16_t port) {
  const auto start = Clock::now();
  const HttpAnswer a = sendAndRead(port, requestText("GET", "/health"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(a.status, 200);
  return std::chrono::duration<double, std::milli>(took).count();
}

struct Latency {
  double median = 0;
  double max = 0;
};

Latency healthLatency(std::uint16_t port, int samples) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) ms.push_back(healthMillis(port));
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// `total` zero bytes, gzip-compressed without ever holding them all.
std::string gzippedZeros(std::size_t total) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(kMiB, '\0');
  std::string out;
  char buf[65536];
  for (std::size_t fed = 0;;) {
    const bool last = fed + zeros.size() >= total;
    const std::size_t n = std::min(zeros.size(), total - fed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    fed += n;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// Sends `piece` again and again until the relay closes the connection or `limit` bytes went out;
// gives the bytes sent.
std::size_t flood(ReceiverConnection& c, std::string_view piece, std::size_t limit) {
  std::size_t sent = 0;
  while (sent < limit) {
    c.send(piece);
    sent += piece.size();
    if (c.waitForPeerClose(2ms)) break;
  }
  return sent;
}

// The result records of a /notify answer: (forwarded_to, detail) in order, from the compact JSON
// the relay writes.
std::vector<std::pair<std::string, std::string>> records(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string to = R"({"forwarded_to":")";
  const std::string detail = R"(,"detail":")";
  for (std::size_t at = body.find(to); at != std::string::npos; at = body.find(to, at + 1)) {
    const std::size_t urlStart = at + to.size();
    const std::string url = body.substr(urlStart, body.find('"', urlStart) - urlStart);
    const std::size_t next = body.find(to, urlStart);
    const std::size_t d = body.find(detail, urlStart);
    std::string text;
    if (d != std::string::npos && d < next) {
      const std::size_t textStart = d + detail.size();
      text = body.substr(textStart, body.find("\"}", textStart) - textStart);
    }
    out.emplace_back(url, text);
  }
  return out;
}

// 200 receivers accept a notification's delivery and never answer. While four notifications
// wait on them (first on their 30-second waits, then with those deliveries abandoned and the next
// ones waiting), GET /health answers at once; when the receivers finally close, every delivery
// ends, every sender gets 200 "Forward failed" records and the relay is back at the descriptors
// it started with.
TEST(RobustReceivers, HangingReceiversLeaveHealthAnsweringAndDescriptorsReturn) {
  constexpr int kReceivers = 200;
  constexpr int kSenders = 4;
  auto relay = RelayProcess::listening();
  const std::uint16_t port = relay->port();

  Gate release;
  std::vector<std::unique_ptr<ScriptedReceiver>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(std::make_unique<ScriptedReceiver>([&release](ReceiverConnection& c) {
      c.readRequest();
      release.wait(120s);
      c.close();
    }));
    add(port, receivers.back()->port(), "/hang");
  }
  const Latency idle = healthLatency(port, 20);
  const int baseline = settledDescriptors(relay->pid());

  std::vector<std::unique_ptr<RawConnection>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<RawConnection>(port, 120s));
    senders.back()->send(notifyRequest());
  }
  const std::string first = receivers[0]->url("/hang");
  const std::string second = receivers[1]->url("/hang");
  ASSERT_TRUE(relay->waitForStdout("Sending note to " + first));
  const Latency waiting = healthLatency(port, 20);

  // After the 30-second wait the fan-outs move on; the abandoned deliveries stay open.
  ASSERT_TRUE(relay->waitForStdout("Sending note to " + second, 45s)) << relay->stdoutText();
  const Latency abandoned = healthLatency(port, 20);
  const int busy = openDescriptorsOf(relay->pid());

  release.open();
  for (auto& sender : senders) {
    const HttpAnswer a = sender->readAnswer();
    ASSERT_EQ(a.status, 200);
    const auto got = records(a.body);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kReceivers));
    EXPECT_EQ(got[0].first, first);
    EXPECT_EQ(
        got[0].second,
        "Forward failed: DeliveryTimeout after 0:00:30.000000: the delivery did not complete");
    for (int i = 1; i < kReceivers; ++i) {
      EXPECT_EQ(got[i].first, receivers[i]->url("/hang"));
      EXPECT_TRUE(test::matchesWithCurlsWords(
          got[i].second, "Forward failed: DeliveryError: {curl}, uri=" + got[i].first));
    }
  }
  senders.clear();
  const int after = waitForDescriptors(relay->pid(), baseline, 10s);

  std::cout << "health ms (median/max): idle " << idle.median << "/" << idle.max
            << ", deliveries waiting " << waiting.median << "/" << waiting.max
            << ", deliveries abandoned " << abandoned.median << "/" << abandoned.max
            << "; descriptors: start " << baseline << ", abandoned deliveries open " << busy
            << ", after " << after << "\n";
  EXPECT_LT(waiting.median, 50.0);
  EXPECT_LT(abandoned.median, 50.0);
  EXPECT_GE(busy, baseline + 2 * kSenders) << "the hanging deliveries hold their connections";
  EXPECT_LE(after, baseline) << descriptorList(relay->pid());
}

// Receivers that break the exchange in every way an answer can: each gets its own
// "Forward failed" record, the relay stops reading an endless answer soon after its bound, and
// its memory stays far below what it was sent.
TEST(RobustReceivers, FaultyReceiversEachGetAForwardFailedRecord) {
  const std::string bomb = gzippedZeros(1024 * kMiB);
  const std::string bodyCap = "Answer body exceeds 16777216 bytes";
  const std::string headCap = "Answer head exceeds 262144 bytes";
  const std::string filler = "x-filler: " + std::string(1000, 'f') + "\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  const std::size_t floodLimit = 1024 * kMiB;
  // curl ends a transfer whose head line outgrows its own bound of 100 KiB as out of memory, with
  // no text of its own: the record holds curl's message alone, not a DeliveryError.
  const std::string headLineOverCurlsBound = "{curl}";

  const struct {
    const char* name;
    std::function<std::size_t(ReceiverConnection&)> script;  // gives the bytes it sent
    // After "Forward failed: "; DeliveryError texts end with the URL. "{curl}" stands for
    // curl's own message (support/library_text.hpp).
    std::string failure;
  } cases[] = {
      {"resets the connection",
       [](ReceiverConnection& c) {
         c.reset();
         return std::size_t{0};
       },
       "DeliveryError with Connection reset by peer"},
      {"malformed status line",
       [](ReceiverConnection& c) {
         c.send("HTTP/1.1 2OO OK\r\ncontent-length: 0\r\n\r\n");
         c.close();
         return std::size_t{0};
       },
       "DeliveryError: {curl}"},
      {"not HTTP at all",
       [](ReceiverConnection& c) {
         c.send("SSH-2.0-OpenSSH\r\n\r\n");
         c.close();
         return std::size_t{0};
       },
       "DeliveryError: {curl}"},
      {"endless chunked body",
       [&](ReceiverConnection& c) {
         c.send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
         return flood(c, chunk, floodLimit);
       },
       "DeliveryError: " + bodyCap},
      {"gzip bomb",
       [&](ReceiverConnection& c) {
         c.send(answerBytes(200, {"content-encoding: gzip"}, bomb));
         return bomb.size();
       },
       "DeliveryError: " + bodyCap},
      {"body over 16 MiB",
       [&](ReceiverConnection& c) {
         c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(64 * kMiB) + "\r\n\r\n");
         return flood(c, std::string(kMiB, 'b'), 64 * kMiB);
       },
       "DeliveryError: " + bodyCap},
      {"endless head",
       [&](ReceiverConnection& c) {
         c.send("HTTP/1.1 200 OK\r\n");
         return flood(c, filler, floodLimit);
       },
       "DeliveryError: " + headCap},
      {"one endless header line",
       [&](ReceiverConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nx-long: ");
         return flood(c, std::string(0x10000, 'l'), floodLimit);
       },
       headLineOverCurlsBound},
      {"endless status line",
       [&](ReceiverConnection& c) {
         c.send("HTTP/1.1 200 ");
         return flood(c, std::string(0x10000, 's'), floodLimit);
       },
       headLineOverCurlsBound},
  };

  auto relay = RelayProcess::listening(smallQuarantine());
  const std::uint16_t port = relay->port();
  std::vector<std::unique_ptr<ScriptedReceiver>> receivers;
  std::vector<std::atomic<std::size_t>> sent(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    receivers.push_back(std::make_unique<ScriptedReceiver>(
        [&c = cases[i], &bytes = sent[i]](ReceiverConnection& conn) {
          if (conn.readRequest()) bytes = c.script(conn);
        }));
    add(port, receivers.back()->port(), "/r");
  }
  healthMillis(port);
  const int descriptors = settledDescriptors(relay->pid());
  const long rssBefore = memoryKb(relay->pid(), "VmRSS:");
  const long peakBefore = memoryKb(relay->pid(), "VmHWM:");

  const HttpAnswer a = [&] {
    RawConnection sender(port, 120s);
    sender.send(notifyRequest());
    return sender.readAnswer();
  }();
  ASSERT_EQ(a.status, 200);
  const auto got = records(a.body);
  ASSERT_EQ(got.size(), std::size(cases)) << a.body;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string url = receivers[i]->url("/r");
    EXPECT_EQ(got[i].first, url);
    const std::string uri = cases[i].failure.starts_with("DeliveryError") ? ", uri=" + url : "";
    EXPECT_TRUE(
        test::matchesWithCurlsWords(got[i].second, "Forward failed: " + cases[i].failure + uri));
    if (cases[i].failure == test::kCurlsWords) {
      EXPECT_FALSE(got[i].second.starts_with("Forward failed: Delivery")) << got[i].second;
    }
    EXPECT_LT(sent[i].load(), 64 * kMiB) << "the relay went on reading";
  }

  const long peakAfter = memoryKb(relay->pid(), "VmHWM:");
  const long rssAfter = memoryKb(relay->pid(), "VmRSS:");
  const int descriptorsAfter = waitForDescriptors(relay->pid(), descriptors, 10s);
  std::cout << "relay memory KiB: RSS " << rssBefore << " -> " << rssAfter << ", peak "
            << peakBefore << " -> " << peakAfter << "; gzip bomb " << bomb.size()
            << " bytes for 1 GiB; descriptors " << descriptors << " -> " << descriptorsAfter
            << "\n";
  // One answer of 1 GiB held whole would show here as a gigabyte.
  EXPECT_LT(peakAfter - peakBefore, 128L * 1024) << "peak memory grew by more than 128 MiB";
  EXPECT_LE(descriptorsAfter, descriptors) << descriptorList(relay->pid());
  EXPECT_EQ(sendAndRead(port, requestText("GET", "/health")).status, 200);
}

// The delivery bound reached in the middle of a fan-out: the first receiver never answers, so
// after its 30-second wait its delivery goes on abandoned and still holds the one place; the next
// receiver gets a failed record at once instead of a connection.
TEST(RobustReceivers, DeliveryBoundReachedMidFanOutGivesAForwardFailedRecord) {
  Gate release;
  ScriptedReceiver hanging([&release](ReceiverConnection& c) {
    c.readRequest();
    release.wait(120s);
    c.close();
  });
  test::CountingReceiver next;
  auto relay = RelayProcess::listening(
      {{"VRX_MESSAGE_PROXY_LISTEN_PORT", "0"}, {"VRX_MAX_DELIVERIES_IN_FLIGHT", "1"}});
  const std::uint16_t port = relay->port();
  add(port, hanging.port(), "/hang");
  add(port, next.server.port(), "/next");

  const HttpAnswer a = [&] {
    RawConnection sender(port, 90s);
    sender.send(notifyRequest());
    return sender.readAnswer();
  }();
  release.open();
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto got = records(a.body);
  ASSERT_EQ(got.size(), 2u) << a.body;
  EXPECT_EQ(got[0].first, hanging.url("/hang"));
  EXPECT_EQ(got[0].second,
            "Forward failed: DeliveryTimeout after 0:00:30.000000: the delivery did not complete");
  EXPECT_EQ(got[1].first, next.server.url("/next"));
  EXPECT_EQ(got[1].second,
            "Forward failed: DeliveryError: this relay runs at most 1 deliveries at once");
  EXPECT_EQ(next.server.accepted(), 0);
  EXPECT_EQ(next.count(), 0);
}

// A sender that goes away while its notification is being delivered: the fan-out goes on to the
// next receiver and ends, and the relay serves on with no descriptor left behind.
TEST(RobustSenders, SenderThatLeavesMidDeliveryDoesNotStopTheFanOut) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "sender resets" : "sender closes");
    auto relay = RelayProcess::listening();
    const std::uint16_t port = relay->port();
    Gate release;
    ScriptedReceiver slow([&release](ReceiverConnection& c) {
      if (!c.readRequest()) return;
      release.wait(20s);
      c.send(answerBytes(200, {}, ""));
    });
    std::atomic<int> reached{0};
    ScriptedReceiver next([&reached](ReceiverConnection& c) {
      if (!c.readRequest()) return;
      ++reached;
      c.send(answerBytes(200, {}, ""));
    });
    add(port, slow.port(), "/slow");
    add(port, next.port(), "/next");
    healthMillis(port);
    const int baseline = settledDescriptors(relay->pid());

    {
      RawConnection sender(port);
      sender.send(notifyRequest());
      ASSERT_TRUE(relay->waitForStdout("Sending note to " + slow.url("/slow")));
      if (reset) {
        const linger abort{1, 0};
        ::setsockopt(sender.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    release.open();
    ASSERT_TRUE(relay->waitForStdout("POST    [200] /notify\n")) << relay->stdoutText();
    EXPECT_EQ(reached, 1);
    EXPECT_TRUE(relay->running());
    EXPECT_EQ(sendAndRead(port, requestText("GET", "/health")).status, 200);
    EXPECT_LE(waitForDescriptors(relay->pid(), baseline, 10s), baseline)
        << descriptorList(relay->pid());
  }
}

// Requests whose body length could be read two ways are refused with 400 and the connection
// closed; the others are read one way only. "/smuggled" is where a second reading of the same
// bytes would lead, so it must never be served.
TEST(RobustFront, AmbiguousFramingIsRefusedOrReadOneWay) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string post = "POST /nowhere HTTP/1.1\r\nHost: r\r\n";
  const std::string json =
      "POST /addClient HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"content-length, then transfer-encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"transfer-encoding, then content-length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"two different content-lengths",
       post + "Content-Length: 0\r\nContent-Length: 35\r\n\r\n" + smuggled,
       {400}},
      {"a content-length list of two values",
       post + "Content-Length: 0, 35\r\n\r\n" + smuggled,
       {400}},
      {"a signed content-length", post + "Content-Length: +0\r\n\r\n" + smuggled, {400}},
      {"a content-length beyond 64 bits",
       post + "Content-Length: 99999999999999999999999\r\n\r\n" + smuggled,
       {400}},
      {"transfer-encoding without chunked",
       post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       {400}},
      {"an empty transfer-encoding", post + "Transfer-Encoding: \r\n\r\n" + smuggled, {400}},
      {"chunked, then another coding",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"chunked twice",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"a coding without chunked beside content-length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
       {400}},
      {"chunked in HTTP/1.0",
       "POST /nowhere HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       {400}},
      {"two transfer-encoding fields, chunked last",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {404, 404}},
      {"a folded field",
       "GET /nowhere HTTP/1.1\r\nHost: r\r\nX-Fold: a\r\n b\r\n\r\n" + next,
       {404, 404}},
      {"a folded transfer-encoding",
       post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + next,
       {404, 404}},
      {"a fold hides transfer-encoding inside another field",
       post + "Content-Length: 5\r\nX: y\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {404, 404}},
      {"bare LF line ends", "GET /nowhere HTTP/1.1\nHost: r\n\n" + smuggled, {400}},
      {"a bare LF ends the head", post + "Content-Length: 35\r\n\n" + smuggled, {400}},
      {"a bare CR", "GET /nowhere HTTP/1.1\rHost: r\r\n\r\n" + smuggled, {400}},
      {"NUL in the target", "GET /no\0where HTTP/1.1\r\nHost: r\r\n\r\n"s, {400}},
      {"NUL in a field name", "GET /nowhere HTTP/1.1\r\nX\0: a\r\n\r\n"s, {400}},
      {"NUL in a field value", "GET /nowhere HTTP/1.1\r\nX: a\0b\r\n\r\n"s, {400}},
      {"NUL in content-length", post + "Content-Length: 0\0\r\n\r\n"s + smuggled, {400}},
      {"NUL in a JSON body", json + "Content-Length: 3\r\n\r\n{\0}"s, {422}},
      {"a chunk size that is not hexadecimal",
       json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"a bad chunk that nobody reads",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + smuggled,
       {404}},
      {"a chunk extension and a trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n2;a=b\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n" + next,
       {404, 404}},
  };

  auto relay = RelayProcess::listening();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(relay->port());
    conn.trySend(c.bytes);
    conn.shutdownWrite();
    const std::string raw = conn.readUntilClose();
    EXPECT_EQ(answerStatuses(raw), c.statuses) << raw;
  }
  // Every request that reached the router is logged before its answer is written.
  EXPECT_EQ(sendAndRead(relay->port(), requestText("GET", "/sync")).status, 404);
  ASSERT_TRUE(relay->waitForStdout("] /sync\n"));
  EXPECT_EQ(relay->stdoutText().find("/smuggled"), std::string::npos) << relay->stdoutText();
  EXPECT_TRUE(relay->running());
}

// An empty chunked body (its last chunk alone, "0\r\n\r\n") that arrives a byte or two at a time,
// as from a slow client, is read like any other: by the handler that reads the body, and by the
// drain of a body nobody reads, with the connection then serving the next request.
TEST(RobustFront, LastChunkArrivingInPiecesIsRead) {
  const std::string head =
      " HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string first;
    std::string after;
    std::vector<int> statuses;
  } cases[] = {
      {"a body its handler reads", "POST /addClient" + head, "", {422}},
      {"a body nobody reads",
       "POST /nowhere" + head,
       "GET /next HTTP/1.1\r\nHost: r\r\n\r\n",
       {404, 404}},
  };

  auto relay = RelayProcess::listening();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(relay->port());
    const int one = 1;
    ASSERT_EQ(setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    conn.send(c.first);
    for (const char* piece : {"0\r\n", "\r", "\n"}) {
      std::this_thread::sleep_for(50ms);  // each piece its own read
      conn.send(piece);
    }
    if (!c.after.empty()) conn.send(c.after);
    conn.shutdownWrite();
    const std::string raw = conn.readUntilClose();
    EXPECT_EQ(answerStatuses(raw), c.statuses) << raw;
    ASSERT_TRUE(relay->running()) << relay->stderrText();
  }
}

}  // namespace
}  // namespace relay::e2e
