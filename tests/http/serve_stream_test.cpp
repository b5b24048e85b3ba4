#include "http/serve_stream.hpp"

#include "http/memory_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <regex>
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

// The bytes a MemoryStream collects from a whole exchange, the date lines taken out.
std::string servedInMemory(const std::string& requests, std::size_t pieceBytes,
                           const Handler& handler, bool* closed) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), requests, pieceBytes);
  asio::co_spawn(io, serveStream(stream, {"192.0.2.1", 40000, 9990}, handler), asio::detached);
  io.run();
  *closed = stream.closed();
  return std::regex_replace(stream.written(), std::regex("date: [^\r]*\r\n", std::regex::icase),
                            "");
}

// The same session over bytes in memory: every answer as over a socket, whether the requests
// arrive in one read or a few bytes at a time (heads, bodies and chunk sizes cut anywhere); the
// end of the input ends the connection, as a client's end of stream does.
TEST(ServeStream, ServesBytesInMemoryTheSameInAnyPieces) {
  const auto text = std::make_shared<const std::string>(5'000, 'x');
  std::vector<std::string> seen;
  Handler handler = [text, &seen](const HandlerRequest& request) {
    return answer(text, &seen, request);
  };
  const std::string requests =
      "GET /plain HTTP/1.1\r\nhost: h\r\n\r\n"
      "POST /plain HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "GET /shared HTTP/1.1\r\nhost: h\r\n\r\n"
      "HEAD /shared HTTP/1.1\r\nhost: h\r\n\r\n"
      "GET /unfinished HTTP/1.1\r\nhos";
  bool closed = false;
  const std::string whole = servedInMemory(requests, 0, handler, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /plain from 192.0.2.1:40000 to 9990",
                                            "POST /plain from 192.0.2.1:40000 to 9990",
                                            "GET /shared from 192.0.2.1:40000 to 9990",
                                            "HEAD /shared from 192.0.2.1:40000 to 9990"}));
  const std::string plain = "HTTP/1.1 200 OK\r\n";
  EXPECT_TRUE(whole.starts_with(plain)) << whole.substr(0, 400);
  EXPECT_NE(whole.find("\r\n\r\nplain" + plain), std::string::npos);
  // The GET carries the shared text; the HEAD, last, only its length.
  EXPECT_NE(whole.find("\r\n\r\n" + *text + plain + "content-length: 5000\r\n"), std::string::npos);
  EXPECT_TRUE(whole.ends_with("\r\n\r\n"));

  for (const std::size_t piece : {1, 2, 7, 100}) {
    seen.clear();
    closed = false;
    EXPECT_EQ(servedInMemory(requests, piece, handler, &closed), whole) << piece;
    EXPECT_TRUE(closed) << piece;
    EXPECT_EQ(seen.size(), 4u) << piece;
  }
}

TEST(MemoryStream, ReadsInPiecesThenEndsAndRefusesWritesOnceClosed) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), "abcde", 2);
  std::string read;
  boost::system::error_code ec;
  char buffer[4];
  for (std::size_t n; (n = stream.read_some(asio::buffer(buffer), ec)) > 0;) read.append(buffer, n);
  EXPECT_EQ(read, "abcde");
  EXPECT_EQ(ec, asio::error::eof);

  EXPECT_EQ(stream.write_some(asio::buffer("xy", 2), ec), 2u);
  EXPECT_FALSE(ec);
  bool completed = false;
  stream.async_write_some(asio::buffer("z", 1), [&](boost::system::error_code e, std::size_t n) {
    completed = !e && n == 1;
  });
  EXPECT_FALSE(completed);  // never inside the call that starts it
  io.run();
  EXPECT_TRUE(completed);
  EXPECT_EQ(stream.written(), "xyz");

  stream.shutdown(asio::socket_base::shutdown_send, ec);
  EXPECT_EQ(stream.write_some(asio::buffer("w", 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::broken_pipe);
  stream.close(ec);
  EXPECT_TRUE(stream.closed());
  stream.read_some(asio::buffer(buffer), ec);
  EXPECT_EQ(ec, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace relay
