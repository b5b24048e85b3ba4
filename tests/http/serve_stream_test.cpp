#include "http/serve_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_output.hpp"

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

boost::asio::awaitable<Answer> failingAnswer(HandlerRequest) {
  throw std::runtime_error("boom");
  co_return Answer{};
}

// The session's failure reports: three writes on standard error ("ERROR - " and the time, the
// message, the stack trace), nothing on standard output, and the refusal on the wire.
TEST(ServeStream, FailureReportsGoToStandardErrorThroughTheOutputSink) {
  const struct {
    const char* name;
    std::string request;
    std::string statusLine;
    std::regex message;
  } cases[] = {
      {"a malformed head", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       std::regex("Error parsing request\\.\n[^\n]+\n")},
      {"an undecodable target", "GET /%FF HTTP/1.1\r\nhost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", std::regex("Error parsing request\\.\n[^\n]+\n")},
      {"a handler that throws", "GET /x?a=1 HTTP/1.1\r\nhost: h\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       std::regex("GET /x\\?a=1\nError thrown by handler\\.\nstd::runtime_error: boom\n")},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::local::stream_protocol::socket client(io);
    asio::local::stream_protocol::socket server(io);
    asio::local::connect_pair(client, server);
    Handler handler = [](const HandlerRequest& request) { return failingAnswer(request); };
    test::CapturedOutput captured;
    asio::co_spawn(io, serveStream(std::move(server), {"192.0.2.1", 40000, 9990}, handler),
                   asio::detached);
    std::string received;
    asio::async_write(client, asio::buffer(c.request), [&](boost::system::error_code, std::size_t) {
      client.shutdown(asio::socket_base::shutdown_send);
    });
    asio::async_read(client, asio::dynamic_buffer(received),
                     [](boost::system::error_code, std::size_t) {});
    io.run();

    EXPECT_TRUE(received.starts_with(c.statusLine)) << c.name << ": " << received;
    EXPECT_EQ(captured.out(), "") << c.name;
    ASSERT_EQ(captured.writes().size(), 3u) << c.name << ": " << captured.err();
    for (const auto& [stream, text] : captured.writes()) {
      EXPECT_EQ(stream, OutputStream::kStderr) << c.name;
    }
    EXPECT_TRUE(
        std::regex_match(captured.writes()[0].second,
                         std::regex(R"(ERROR - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?\n)")))
        << c.name << ": " << captured.writes()[0].second;
    EXPECT_TRUE(std::regex_match(captured.writes()[1].second, c.message))
        << c.name << ": " << captured.writes()[1].second;
    EXPECT_TRUE(std::regex_match(captured.writes()[2].second, std::regex("#0 [^]+\n")))
        << c.name << ": " << captured.writes()[2].second;
  }
}

}  // namespace
}  // namespace relay
