#include "http/serve_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

namespace relay {
namespace {

namespace asio = boost::asio;

// Answers /shared from one shared text and anything else with the request's connection info.
boost::asio::awaitable<Answer> answer(std::shared_ptr<const std::string> text,
                                      std::vector<std::string>* seen, HandlerRequest request) {
  const ConnectionInfo info = request.connection.value_or(ConnectionInfo{});
  seen->push_back(request.method + " " + request.path + " from " + info.remoteAddress + ":" +
                  std::to_string(info.remotePort) + " to " + std::to_string(info.localPort));
  if (request.path == "/shared") {
    Answer shared = textAnswer(200, "");
    shared.headers.set("content-length", std::to_string(text->size()));
    shared.sharedBody = text;
    co_return shared;
  }
  co_return textAnswer(200, "plain");
}

// A whole exchange over a socket pair: requests in a row on one connection, then the client's
// end of stream; the session answers each and closes.
TEST(ServeStream, ServesAnOpenStreamWithTheConnectionInfoGiven) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io);
  asio::local::stream_protocol::socket server(io);
  asio::local::connect_pair(client, server);
  const auto text = std::make_shared<const std::string>(200'000, 'x');
  std::vector<std::string> seen;
  Handler handler = [text, &seen](const HandlerRequest& request) {
    return answer(text, &seen, request);
  };
  asio::co_spawn(io, serveStream(std::move(server), {"192.0.2.1", 40000, 9990}, handler),
                 asio::detached);

  const std::string requests =
      "GET /plain HTTP/1.1\r\nhost: h\r\n\r\n"
      "GET /shared HTTP/1.1\r\nhost: h\r\n\r\n"
      "HEAD /shared HTTP/1.1\r\nhost: h\r\n\r\n";
  std::string received;
  asio::async_write(client, asio::buffer(requests), [&](boost::system::error_code, std::size_t) {
    client.shutdown(asio::socket_base::shutdown_send);
  });
  asio::async_read(client, asio::dynamic_buffer(received),
                   [](boost::system::error_code, std::size_t) {});
  io.run();

  EXPECT_EQ(seen, (std::vector<std::string>{"GET /plain from 192.0.2.1:40000 to 9990",
                                            "GET /shared from 192.0.2.1:40000 to 9990",
                                            "HEAD /shared from 192.0.2.1:40000 to 9990"}));
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 200000\r\n";
  const auto first = received.find(head);
  const auto second = received.find(head, first + 1);
  ASSERT_NE(first, std::string::npos) << received.substr(0, 300);
  ASSERT_NE(second, std::string::npos);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(received.find("\r\n\r\nplain"), std::string::npos);
  // The GET carries the whole shared text; the HEAD only its length.
  const auto body = received.find("\r\n\r\n", first) + 4;
  EXPECT_EQ(received.substr(body, 200'000), *text);
  EXPECT_EQ(body + 200'000, second);
  EXPECT_TRUE(received.ends_with("\r\n\r\n"));
}

boost::asio::awaitable<Answer> piecesAnswer(SharedBody body, HandlerRequest) {
  Answer answer = textAnswer(200, "");
  answer.headers.set("content-length", std::to_string(body.size()));
  answer.sharedBody = std::move(body);
  co_return answer;
}

// A body of several shared pieces, larger than the socket takes at once and than one write
// slice, sent twice on one connection: each answer carries the pieces whole, in order.
TEST(ServeStream, SendsASharedBodyOfPiecesWhole) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io);
  asio::local::stream_protocol::socket server(io);
  asio::local::connect_pair(client, server);
  std::string first(700'000, 'a');
  for (std::size_t i = 0; i < first.size(); i += 1'000) first[i] = static_cast<char>('b' + i % 20);
  const auto one = std::make_shared<const std::string>(std::move(first));
  const auto two = std::make_shared<const std::string>(600'000, 'z');
  const std::string_view whole(*one);
  const SharedBody body({one, two}, {whole, {}, std::string_view(*two), whole.substr(3, 5)}, true);
  std::string expected = *one + *two + one->substr(3, 5);
  Handler handler = [body](const HandlerRequest& request) { return piecesAnswer(body, request); };
  asio::co_spawn(io, serveStream(std::move(server), {"192.0.2.1", 40000, 9990}, handler),
                 asio::detached);

  const std::string requests =
      "GET /a HTTP/1.1\r\nhost: h\r\n\r\nGET /b HTTP/1.1\r\nhost: h\r\n\r\n";
  std::string received;
  asio::async_write(client, asio::buffer(requests), [&](boost::system::error_code, std::size_t) {
    client.shutdown(asio::socket_base::shutdown_send);
  });
  asio::async_read(client, asio::dynamic_buffer(received),
                   [](boost::system::error_code, std::size_t) {});
  io.run();

  std::size_t at = 0;
  for (int answer = 0; answer < 2; ++answer) {
    SCOPED_TRACE(answer);
    ASSERT_EQ(received.compare(at, 17, "HTTP/1.1 200 OK\r\n"), 0) << received.substr(at, 200);
    const std::size_t bodyAt = received.find("\r\n\r\n", at);
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_NE(received.substr(at, bodyAt - at).find("content-length: 1300005"), std::string::npos);
    ASSERT_EQ(received.substr(bodyAt + 4, expected.size()), expected);
    at = bodyAt + 4 + expected.size();
  }
  EXPECT_EQ(at, received.size());
}

}  // namespace
}  // namespace relay
