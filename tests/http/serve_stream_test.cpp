#include "support/http/serve_stream.hpp"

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
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "e2e/raw_http.hpp"
#include "http/answering_failures.hpp"
#include "support/captured_output.hpp"
#include "support/http/memory_stream.hpp"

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
// message, the stack trace on one line), nothing on standard output, and the refusal on the wire.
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
    EXPECT_TRUE(std::regex_match(captured.writes()[2].second, std::regex("at [^\n]+\n")))
        << c.name << ": " << captured.writes()[2].second;
  }
}

// Serves `requests` as one connection's bytes, the client's side ended after them, and gives
// every byte that came back until the session closed.
std::string serveBytes(Handler handler, std::string_view requests) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io);
  asio::local::stream_protocol::socket server(io);
  asio::local::connect_pair(client, server);
  asio::co_spawn(io, serveStream(std::move(server), {"127.0.0.1", 40000, 9990}, std::move(handler)),
                 asio::detached);
  std::string received;
  asio::async_write(client, asio::buffer(requests), [&](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
  });
  asio::async_read(client, asio::dynamic_buffer(received),
                   [](boost::system::error_code, std::size_t) {});
  io.run();
  return received;
}

// The answers in `raw`, each parsed as the answer to the method given in turn.
std::vector<e2e::HttpAnswer> answersIn(std::string_view raw, const std::vector<bool>& toHead) {
  std::vector<e2e::HttpAnswer> answers;
  while (!raw.empty()) {
    const bool head = answers.size() < toHead.size() && toHead[answers.size()];
    answers.push_back(e2e::parseAnswer(raw, head));
    raw.remove_prefix(answers.back().raw.size());
  }
  return answers;
}

// The head of an answer: its bytes up to and including the blank line.
std::string_view headOf(std::string_view raw) {
  return raw.substr(0, raw.find("\r\n\r\n") + 4);
}

// HEAD runs the GET handler; its answer is the GET answer's head, content-length of the whole
// body and the default content-type included, and no body bytes, so the next answer follows at
// once.
TEST(ServeStream, HeadAnswerIsTheGetHeadWithoutTheBody) {
  const auto shared = std::make_shared<const std::string>(100'000, 's');
  const struct {
    const char* name;
    std::function<Answer()> answer;
  } cases[] = {
      {"text without a content-type", [] { return textAnswer(200, "Route not found"); }},
      {"JSON",
       [] {
         Answer a = textAnswer(503, R"({"detail":"x"})");
         a.headers.add("content-type", "application/json");
         return a;
       }},
      {"a shared body",
       [shared] {
         Answer a = textAnswer(200, "");
         a.headers.set("content-length", std::to_string(shared->size()));
         a.sharedBody = shared;
         return a;
       }},
      {"no content-length of its own",
       [] {
         Answer a;
         a.body = "counted by the session";
         return a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> methods;
    Handler handler = [&](const HandlerRequest& request) -> asio::awaitable<Answer> {
      methods.push_back(request.method);
      Answer a = c.answer();
      a.headers.add("date", "Tue, 15 Dec 2026 04:23:51 GMT");
      co_return a;
    };
    const std::string raw = serveBytes(handler,
                                       "GET /x HTTP/1.1\r\nhost: h\r\n\r\n"
                                       "HEAD /x HTTP/1.1\r\nhost: h\r\n\r\n"
                                       "head /x HTTP/1.1\r\nhost: h\r\n\r\n"
                                       "GET /x HTTP/1.1\r\nhost: h\r\n\r\n");
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "HEAD", "head", "GET"}));
    const auto answers = answersIn(raw, {false, true, true, false});
    ASSERT_EQ(answers.size(), 4u) << raw.substr(0, 2000);
    const Answer expected = c.answer();
    const std::string body = expected.sharedBody ? expected.sharedBody.text() : expected.body;
    EXPECT_EQ(answers[0].body, body);
    EXPECT_EQ(answers[0].header("content-length"), std::to_string(body.size()));
    for (int i : {1, 2}) {
      EXPECT_EQ(answers[i].raw, headOf(answers[0].raw));
    }
    EXPECT_EQ(answers[3].raw, answers[0].raw);
  }
}

// Bodies that the handler reads, through the guard: a body whose chunked framing breaks is the
// client's fault and gets 400 with no SEVERE record, like a body over the limit gets 413; either
// way the connection closes and the bytes after it are never read as a request.
TEST(ServeStream, BrokenBodiesReadByTheHandlerAreTheClientsFault) {
  const std::string post = "POST /addClient HTTP/1.1\r\nhost: h\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nhost: h\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> answers;  // "<status> <body>" of each answer
    bool closes;
  } cases[] = {
      {"a chunk size that is not hexadecimal",
       post + "transfer-encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + next,
       {R"(400 {"detail":"Request body is malformed: bad chunk"})"},
       true},
      {"a chunk longer than its size",
       post + "transfer-encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n" + next,
       {R"(400 {"detail":"Request body is malformed: bad chunk"})"},
       true},
      {"a bad chunk extension",
       post + "transfer-encoding: chunked\r\n\r\n2;=\r\n{}\r\n0\r\n\r\n" + next,
       {R"(400 {"detail":"Request body is malformed: bad chunk extension"})"},
       true},
      {"a chunked body over the limit",
       post + "transfer-encoding: chunked\r\n\r\n1000001\r\n" + std::string(0x1000001, 'x') +
           "\r\n0\r\n\r\n" + next,
       {R"(413 {"detail":"Request body exceeds 16777216 bytes"})"},
       true},
      {"well-formed chunks, then the next request",
       post + "transfer-encoding: chunked\r\n\r\n1\r\n{\r\n1;a=b\r\n}\r\n0\r\n\r\n" + next,
       {"200 {}", "200 /next"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> severe;
    setRootThreshold(kInfo);
    setRootListener([&severe](const LogRecord& r) {
      if (std::string(r.level.name) == "SEVERE") severe.emplace_back(r.message);
    });
    const Handler work = [](const HandlerRequest& request) -> asio::awaitable<Answer> {
      if (request.path != "/addClient") co_return textAnswer(200, request.path);
      auto reading = request.readBody();
      co_return textAnswer(200, co_await std::move(reading));
    };
    const std::string raw = serveBytes(answeringFailures("addClient", work), c.bytes);
    setRootListener(nullptr);
    std::vector<std::string> got;
    const auto answers = answersIn(raw, {});
    for (const auto& a : answers) got.push_back(std::to_string(a.status) + " " + a.body);
    EXPECT_EQ(got, c.answers) << raw.substr(0, 2000);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().header("connection"),
              c.closes ? std::optional<std::string>("close") : std::nullopt);
    EXPECT_EQ(severe, std::vector<std::string>{});
  }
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

  // The written bytes handed over, their storage given to the next stream: it starts empty.
  std::string storage = stream.takeWritten();
  EXPECT_EQ(storage, "xyz");
  MemoryStream next(io.get_executor(), "", 0, std::move(storage));
  EXPECT_EQ(next.written(), "");
  next.write_some(asio::buffer("q", 1), ec);
  EXPECT_EQ(next.written(), "q");
}

}  // namespace
}  // namespace relay
