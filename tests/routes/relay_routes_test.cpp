/*
 * Runs the relay's whole handler over a connected pair of local stream sockets served by
 * serveStream. Five pipelined requests are written in one buffer and the five answers are parsed
 * back from the bytes read. Deliveries go to answerAtOnce, so /notify finishes without any
 * network. Request counts per route and status come from the process-wide metrics, as differences
 * from a copy taken first.
 */
#include "routes/relay_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.hpp"
#include "e2e/raw_http.hpp"
#include "http/request_metrics.hpp"
#include "registry/receiver_store.hpp"
#include "support/http/serve_stream.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;

// A receiver that answers every delivery at once; `delivered` collects the URLs.
asio::awaitable<DeliveryOutcome> answerAtOnce(std::vector<std::string>* delivered,
                                              std::string url) {
  // Answers with a JSON object, so the /notify record must include forwarded_to_returned.
  delivered->push_back(std::move(url));
  DeliveryAnswer answer;
  answer.status = 200;
  answer.headers["content-type"] = "application/json";
  answer.body = R"({"got":true})";
  co_return answer;
}

// The relay's handler over one in-process connection: each route reached through the wiring, in
// the order the relay serves them, and every request counted by the route it matched.
TEST(RelayHandler, ServesTheRelaysRoutesAndCountsEachRequest) {
  ReceiverStore store(10);
  FanoutShared fanouts;
  Router router;
  std::vector<std::string> delivered;
  // The payload is ignored, since only which URLs were delivered to is checked.
  const Deliver deliver = [&delivered](std::string url, std::string) {
    return answerAtOnce(&delivered, std::move(url));
  };
  const Handler handler = relayHandler(router, store, deliver, fanouts);
  // The counters are copied first because other tests in the process may have already counted
  // requests.
  const auto before = metrics().requests;

  const std::string registration =
      R"({"ip":"127.0.0.1","port":"8080","method":"http","endpoint":"/r"})";
  const std::string notification = R"({"title":"t","body":"b"})";
  // Content-Length is taken from each body's size, so the server can split the pipelined requests
  // apart.
  const std::string requests =
      "POST /addClient HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(registration.size()) + "\r\n\r\n" + registration +
      "GET /health HTTP/1.1\r\nHost: r\r\n\r\n"
      "HEAD /health HTTP/1.1\r\nHost: r\r\n\r\n"
      "POST /notify HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(notification.size()) + "\r\n\r\n" + notification +
      "GET /nowhere HTTP/1.1\r\nHost: r\r\n\r\n";
  asio::io_context io;
  asio::local::stream_protocol::socket client(io);
  asio::local::stream_protocol::socket server(io);
  asio::local::connect_pair(client, server);
  asio::co_spawn(io, serveStream(std::move(server), {"127.0.0.1", 40000, 9990}, handler),
                 asio::detached);
  std::string received;
  // The send side is shut down after the write, so the server reaches end of stream after the last
  // request and closes. That ends the read and lets io.run return.
  asio::async_write(client, asio::buffer(requests), [&](boost::system::error_code, std::size_t) {
    client.shutdown(asio::socket_base::shutdown_send);
  });
  // The read gathers everything until the server closes, and the error is ignored.
  asio::async_read(client, asio::dynamic_buffer(received),
                   [](boost::system::error_code, std::size_t) {});
  io.run();

  std::vector<e2e::HttpAnswer> answers;
  for (std::string_view rest = received; !rest.empty();) {
    // The third answer, for HEAD, is parsed as bodiless: it carries a content-length but no body
    // bytes. Each answer's raw size moves the view on to the next answer.
    answers.push_back(e2e::parseAnswer(rest, answers.size() == 2));
    rest.remove_prefix(answers.back().raw.size());
  }
  ASSERT_EQ(answers.size(), 5u) << received;
  const std::string url = "http://127.0.0.1:8080/r";
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, R"({"ok":true,"added":")" + url + "\"}");
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_NE(answers[1].body.find("\"forward_to\":{\"" + url + "\":"), std::string::npos)
      << answers[1].body;
  EXPECT_EQ(answers[2].status, 200);
  // HEAD must announce the same length as the GET of the same path.
  EXPECT_EQ(answers[2].header("content-length"), answers[1].header("content-length"));
  EXPECT_EQ(answers[3].status, 200);
  EXPECT_EQ(answers[3].body, R"([{"forwarded_to":")" + url +
                                 R"(","ok":true,"forwarded_to_returned":{"got":true}}])");
  EXPECT_EQ(delivered, std::vector<std::string>{url});
  EXPECT_EQ(answers[4].status, 404);

  // A key absent from the earlier copy counts as zero.
  const auto counted = [&](const std::string& route, int status) {
    const auto key = std::make_pair(route, status);
    const auto was = before.find(key);
    return metrics().requests[key] - (was == before.end() ? 0 : was->second);
  };
  EXPECT_EQ(counted("/addClient", 200), 1u);
  // Both GET and HEAD of /health count under one route.
  EXPECT_EQ(counted("/health", 200), 2u);
  EXPECT_EQ(counted("/notify", 200), 1u);
  // The unmatched path is counted under kNoRoute rather than its own path.
  EXPECT_EQ(counted(kNoRoute, 404), 1u);
}

}  // namespace
}  // namespace relay
