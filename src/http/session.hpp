// The session of one connection, as a template over its stream: what http/server.hpp describes
// from the reading of a request head to the writing of its answer, request after request.
//
// `Stream` is beast::tcp_stream for the server's connections (src/http/server.cpp), or any
// stream with the members of beast::basic_stream and of its socket that the session calls (the
// in-process serving of the tests and fuzz targets, which instantiate it apart, so that the
// programs carry no session but the TCP one). A Session is made, `run` once, and outlives that
// coroutine; `handler` and `options` outlive the session. A session that enters a connection
// table (`enterTable`, before `run`) tells it its state, and the table may close it while it
// waits for a request head.
//
// Heavy: it includes Beast's reader and writer. Include it only where a session is
// instantiated.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ascii_case.hpp"
#include "core/failure.hpp"
#include "core/memory_budget.hpp"
#include "http/answer_head.hpp"
#include "http/body_pace.hpp"
#include "http/client_address.hpp"
#include "http/connection_table.hpp"
#include "http/error_report.hpp"
#include "http/failure_rule.hpp"
#include "http/request.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/sliced_write.hpp"
#include "http/stop_front.hpp"

namespace relay::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "Tue, 15 Dec 2026 04:23:51 GMT", computed once per second.
const std::string& httpDate();

// The status's reason phrase as a plain-text answer that closes the connection.
Answer plainAnswer(int status);

// A request with a transfer-encoding that does not end in one "chunked", or one in HTTP/1.0, has
// no body length that every reader agrees on: Beast would take its body as empty and read the
// body's bytes as the next request.
bool unframedTransferCoding(const http::request_parser<http::string_body>& parser);

bool expectsContinue(const http::request<http::string_body>& message);

// Beast reads one digit on each side of the dot: "1.1" from 11.
std::string protocolText(unsigned version);

template <class Stream>
class Session {
 public:
  template <class Socket>
  Session(Socket&& socket, const Handler& handler, const ServerOptions& options,
          std::optional<ConnectionInfo> connection = std::nullopt)
      : stream_(std::forward<Socket>(socket)),
        connection_(std::move(connection)),
        handler_(handler),
        options_(options) {
    if (options_.stopFront != nullptr) {
      enrolment_ = options_.stopFront->enrol([this] {
        if (waitingForHead_) stream_.cancel();
      });
    }
  }

  // Enters `table` as a connection from `source` (empty: counted in no source), waiting for its
  // first request. The table's closer closes the socket.
  void enterTable(ConnectionTable& table, std::string source) {
    place_ = table.enter(std::move(source), [this] {
      closedForRoom_ = true;
      beast::error_code ignored;
      stream_.socket().close(ignored);
    });
  }

  asio::awaitable<void> run() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().set_option(tcp::no_delay(true), ignored);
    }
    stream_.socket().non_blocking(true, ignored);  // direct writes must not block the loop
    bool first = true;
    while (!stopping() && co_await serveOne(first)) first = false;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  using BodyParser = http::request_parser<http::string_body>;

  // What the handler's reads of the body left behind.
  struct BodyRead {
    bool taken = false;
    bool broken = false;  // the connection cannot carry another request
  };

  // How reading the rest of a body ended.
  struct RestRead {
    beast::error_code error;
    bool tooSlow = false;  // the body's pace, not the read time limit, ran out
  };

  // Serves one request; gives whether the connection stays open.
  asio::awaitable<bool> serveOne(bool first) {
    http::request_parser<http::empty_body> head;
    auto reading = readHead(head, first);
    if (!co_await std::move(reading)) co_return false;
    std::optional<StopFront::Request> underWay;
    if (options_.stopFront != nullptr) underWay.emplace(options_.stopFront);

    BodyParser parser(std::move(head));
    parser.body_limit(kMaxRequestBodyBytes);
    HandlerRequest request;
    auto taking = takeIn(parser, request);
    if (!co_await std::move(taking)) co_return false;
    BodyRead body;
    request.readBody = [this, &parser, &body] { return readBody(parser, body); };

    auto answering = answerTo(request);
    Answer answer = co_await std::move(answering);

    auto draining = drainOrClose(parser, answer, body);
    const bool keepAlive = co_await std::move(draining);
    const bool headOnly = equalsIgnoreCase(request.method, "HEAD");
    const unsigned version = parser.get().version() == 10 ? 10 : 11;
    auto writing = write(std::move(answer), keepAlive, headOnly, version);
    co_return co_await std::move(writing) && keepAlive;
  }

  // Reads the next request head within its time limit; gives whether one came. A head that does
  // not parse is refused.
  asio::awaitable<bool> readHead(http::request_parser<http::empty_body>& head, bool first) {
    head.header_limit(options_.maxHeadBytes);
    head.body_limit(boost::none);  // the body reader applies the body limit
    stream_.expires_after(first ? options_.headTimeout : options_.keepAliveTimeout);
    if (!first) place_.set(ConnectionTable::State::kIdle);
    waitingForHead_ = true;
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, kTuple);
    waitingForHead_ = false;
    (void)n;
    // Closed to make room while its head was on the way: the request is not served, as its
    // answer could not be written.
    if (closedForRoom_) co_return false;
    place_.set(ConnectionTable::State::kBusy);
    if (ec) {
      if (const auto kind = headReadFailure(ec)) {
        Answer refused = failureAnswer(*kind, failureText(BadRequest(ec.message())));
        auto writing = write(std::move(refused), false, false);
        co_await std::move(writing);
      }
      co_return false;
    }
    stream_.expires_never();
    co_return true;
  }

  // Fills the handler request from the head; gives whether it could be taken in. A request that
  // cannot is refused.
  asio::awaitable<bool> takeIn(const BodyParser& parser, HandlerRequest& request) {
    std::optional<Answer> refused;
    try {
      if (unframedTransferCoding(parser)) {
        throw BadRequest("The transfer-encoding does not frame the request body");
      }
      fillHandlerRequest(parser.get(), request);
    } catch (const std::exception& e) {
      refused = failureAnswer(failureKind(e), failureText(e));
    }
    if (refused) {
      auto writing = write(std::move(*refused), false, false);
      co_await std::move(writing);
    }
    co_return !refused;
  }

  // The handler request's body reader. `parser` and `body` belong to the request being served,
  // which outlives its handler's reads.
  asio::awaitable<std::string> readBody(BodyParser& parser, BodyRead& body) {
    if (body.taken) throw std::logic_error("The request body was already read");
    body.taken = true;
    if (auto length = parser.content_length(); length && *length > kMaxRequestBodyBytes) {
      body.broken = true;
      throw BodyTooLarge();
    }
    // Taken before the 100-continue, so that a client refused for the budget never sends it.
    MemoryCharge charge;
    if (options_.memory != nullptr) {
      const auto length = parser.content_length();
      if (!options_.memory->makeRoom(length.value_or(1))) {
        throw Busy(options_.memory->refusalReason(), kMemoryRetryAfterSeconds);
      }
      charge = MemoryCharge(options_.memory, static_cast<std::size_t>(length.value_or(0)));
    }
    if (expectsContinue(parser.get())) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      stream_.expires_after(options_.ioTimeout);
      auto [writeError, written] = co_await http::async_write(stream_, proceed, kTuple);
      (void)written;
      if (writeError) {
        body.broken = true;
        throw std::runtime_error("The request body could not be read: " + writeError.message());
      }
    }
    auto reading = readRest(parser, false, &charge);
    if (const RestRead rest = co_await std::move(reading); rest.error) {
      if (rest.error == asio::error::no_memory && options_.memory != nullptr) {
        throw Busy(options_.memory->refusalReason(), kMemoryRetryAfterSeconds);
      }
      body.broken = true;
      const auto kind = bodyReadFailure(rest.error);
      if (kind == FailureKind::kBodyTooLarge) throw BodyTooLarge();
      if (kind == FailureKind::kMalformedBody) throw MalformedBody(rest.error.message());
      std::string why = rest.error.message();
      if (rest.tooSlow) why += ": " + paceText();
      throw std::runtime_error("The request body could not be read: " + why);
    }
    co_return std::move(parser.get().body());
  }

  // The handler's answer; a failure that escapes the handler is reported and answered here.
  asio::awaitable<Answer> answerTo(const HandlerRequest& request) {
    try {
      auto pending = handler_(request);
      co_return co_await std::move(pending);
    } catch (const std::exception& e) {
      std::string message = request.method + " " + request.path;
      if (!request.query.empty()) message += "?" + request.query;
      reportError(message + "\nError thrown by handler.\n" + failureText(e), stackTraceText());
    }
    const FailureRule rule = failureRule(FailureKind::kInternal);
    Answer answer = plainAnswer(rule.status);
    answer.closeConnection = rule.closeConnection;
    co_return answer;
  }

  // Gives whether the connection can carry the next request. A body nobody read is drained,
  // within the body limit; a client that waits for "100 Continue" never sends it, so its
  // connection is closed instead.
  asio::awaitable<bool> drainOrClose(BodyParser& parser, const Answer& answer,
                                     const BodyRead& body) {
    if (!parser.get().keep_alive() || answer.closeConnection || body.broken || stopping()) {
      co_return false;
    }
    if (parser.is_done()) co_return true;
    const auto length = parser.content_length();
    if (expectsContinue(parser.get()) || (length && *length > kMaxRequestBodyBytes)) {
      co_return false;
    }
    auto draining = readRest(parser, true);
    const RestRead rest = co_await std::move(draining);
    co_return !rest.error;
  }

  // The front's own answer to a request it could not read or take in: the reason phrase as plain
  // text, with a report on standard error when the failure's rule asks for a record.
  static Answer failureAnswer(FailureKind kind, const std::string& failure) {
    const FailureRule rule = failureRule(kind);
    if (rule.record != FailureRecord::kNone) {
      reportError("Error parsing request.\n" + failure, stackTraceText());
    }
    return plainAnswer(rule.status);
  }

  bool stopping() const { return options_.stopFront != nullptr && options_.stopFront->stopping(); }

  void fillHandlerRequest(const http::request<http::string_body>& message,
                          HandlerRequest& request) {
    request.method = std::string(message.method_string());
    if (request.method.empty()) throw BadRequest("The request method is empty");
    RequestTarget target = parseRequestTarget(message.target());
    request.path = std::move(target.path);
    request.query = std::move(target.query);
    request.headers.reserve(
        static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      if (field.name() == http::field::transfer_encoding) continue;
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.protocolVersion = protocolText(message.version());
    // A connection's addresses never change: two system calls and the address text once per
    // connection instead of once per request.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (!connection_) {
        beast::error_code ec;
        const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
          const tcp::endpoint local = stream_.socket().local_endpoint(ec);
          connection_ = ConnectionInfo{peerAddressText(remote.address()), remote.port(),
                                       ec ? std::uint16_t(0) : local.port()};
          fromTrustedProxy_ = options_.trustedProxies != nullptr &&
                              options_.trustedProxies->contains(remote.address());
        }
      }
    }
    request.connection = connection_;
    // Per request: a proxy's kept-alive connection carries the requests of many clients.
    if (fromTrustedProxy_) request.forwardedClient = lastForwardedHop(request.headers);
  }

  // Reads the rest of the body, each read within the read time limit and the whole at the
  // body's pace; `discard` drops the bytes as they arrive. With a `charge`, the body's memory is
  // charged as it grows, and the read stops with no_memory when the growth does not fit in the
  // budget.
  asio::awaitable<RestRead> readRest(http::request_parser<http::string_body>& parser,
                                     bool discard = false, MemoryCharge* charge = nullptr) {
    using Clock = std::chrono::steady_clock;
    BodyClock clock(options_.bodyPace, options_.ioTimeout, Clock::now());
    while (!parser.is_done()) {
      const Clock::time_point now = Clock::now();
      const bool paceBinds = clock.paceBinds(now);
      stream_.expires_after(clock.nextRead(now));
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
      if (!ec && charge != nullptr) {
        const std::size_t grown = parser.get().body().capacity();
        if (grown > charge->bytes() && options_.memory != nullptr) {
          options_.memory->makeRoom(grown - charge->bytes());
        }
        if (!charge->tryGrow(grown)) ec = asio::error::no_memory;
      }
      if (ec) {
        stream_.expires_never();
        co_return RestRead{ec, paceBinds && ec == beast::error::timeout};
      }
      clock.arrived(n, Clock::now());
      if (discard) parser.get().body().clear();
    }
    stream_.expires_never();
    co_return RestRead{};
  }

  // What a body cut for its pace failed to keep.
  std::string paceText() const {
    const BodyPace& pace = options_.bodyPace;
    return "the body came slower than " + std::to_string(pace.minBytesPerSecond) +
           " bytes per second after the first " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pace.grace).count()) +
           " s";
  }

  // Writes the answer in the request's HTTP version; gives whether the write succeeded. The one
  // place where HEAD is handled: its answer goes without body bytes, its head as the GET
  // answer's (content-length and content-type included).
  asio::awaitable<bool> write(Answer answer, bool keepAlive, bool headOnly, unsigned version = 11) {
    const bool shared = static_cast<bool>(answer.sharedBody);
    const AnswerFraming framing{shared ? answer.sharedBody.size() : answer.body.size(), keepAlive,
                                version, httpDate(), serverSoftware()};
    // The same bytes as Beast's serializer (http/answer_head), written in one gathered write: for
    // a small answer the serializer's buffer sequences cost more than everything else in the
    // request. Most answers fit in the socket's send buffer, so the write is tried at once (the
    // socket does not block) and only what it leaves waits, within the time limit: no timer to
    // arm. A shared body is gathered from its pieces where they are, in slices
    // (http/sliced_write.hpp): other connections run between two slices.
    std::string head;
    if (!appendAnswerHead(head, answer, framing)) {
      auto res = answerMessage(answer, framing);
      if (res.chunked()) {
        if (!headOnly) res.body() = shared ? answer.sharedBody.text() : std::move(answer.body);
        stream_.expires_after(options_.ioTimeout);
        auto [error, n] = co_await http::async_write(stream_, res, kTuple);
        (void)n;
        stream_.expires_never();
        co_return !error;
      }
      head = answerHead(res);
    }
    beast::error_code ec;
    if (shared && !headOnly) {
      std::vector<asio::const_buffer> buffers{asio::buffer(head)};
      for (std::string_view piece : answer.sharedBody.pieces()) {
        buffers.push_back(asio::buffer(piece));
      }
      auto writing = writeInSlices(stream_, buffers, options_.ioTimeout);
      ec = co_await std::move(writing);
      releaseGradually(std::move(answer.sharedBody), stream_.get_executor());
    } else {
      const std::string_view body = headOnly || shared ? std::string_view() : answer.body;
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
      auto writing = writeInSlices(stream_, buffers, options_.ioTimeout);
      ec = co_await std::move(writing);
    }
    stream_.expires_never();
    co_return !ec;
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<ConnectionInfo> connection_;
  bool fromTrustedProxy_ = false;  // the peer is one of options_.trustedProxies
  const Handler& handler_;
  const ServerOptions& options_;
  bool waitingForHead_ = false;
  bool closedForRoom_ = false;
  ConnectionTable::Place place_;    // leaves the table before the stream goes
  StopFront::Enrolment enrolment_;  // last: unenrolled before the stream goes
};

}  // namespace relay::serving
