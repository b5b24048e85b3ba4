#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <memory>

#include "http/session.hpp"

namespace relay {
namespace serving {

const std::string& httpDate() {
  static std::time_t cachedSecond = -1;
  static std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

Answer plainAnswer(int status) {
  Answer answer =
      textAnswer(status, std::string(http::obsolete_reason(http::int_to_status(status))));
  answer.headers.add("content-type", "text/plain");
  answer.closeConnection = true;
  return answer;
}

bool unframedTransferCoding(const http::request_parser<http::string_body>& parser) {
  const auto& message = parser.get();
  if (message.find(http::field::transfer_encoding) == message.end()) return false;
  return !parser.chunked() || message.version() < 11;
}

bool expectsContinue(const http::request<http::string_body>& message) {
  const auto it = message.find(http::field::expect);
  return it != message.end() && equalsIgnoreCase(it->value(), "100-continue");
}

std::string protocolText(unsigned version) {
  return {static_cast<char>('0' + version / 10), '.', static_cast<char>('0' + version % 10)};
}

}  // namespace serving

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using serving::kTuple;

struct Listener {
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  StopFront::Enrolment enrolment;
};

void reportAsynchronousError(std::exception_ptr failure) {
  if (failure) reportError("Asynchronous error\n" + failureText(failure), stackTraceText());
}

// One accepted connection; `listener` holds the handler and options that the session refers to.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<Listener> listener) {
  serving::Session<beast::tcp_stream> session(std::move(socket), listener->handler,
                                              listener->options);
  co_await session.run();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener) {
  asio::steady_timer pause(listener->acceptor.get_executor());
  while (listener->acceptor.is_open()) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        pause.expires_after(listener->options.acceptRetryDelay);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    asio::co_spawn(listener->acceptor.get_executor(), serveConnection(std::move(socket), listener),
                   reportAsynchronousError);
  }
}

}  // namespace

const char* serverSoftware() {
  return "notification-relay/" RELAY_VERSION;
}

std::uint16_t startServer(asio::io_context& io, std::int64_t port, Handler handler,
                          ServerOptions options) {
  if (port < 0 || port > 65535) {
    throw ListenFailure("Port " + std::to_string(port) + " is outside 0 to 65535");
  }
  auto listener =
      std::make_shared<Listener>(Listener{tcp::acceptor(io), std::move(handler), options, {}});
  tcp::acceptor& acceptor = listener->acceptor;
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) throw ListenFailure("\"" + options.address + "\" is not an IPv4 address");
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  // Asio's own exceptions name its source lines; the system's reason alone is what an operator
  // needs ("Address already in use").
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ListenFailure(ec.message());
  const std::uint16_t bound = acceptor.local_endpoint().port();
  if (listener->options.stopFront != nullptr) {
    listener->enrolment = listener->options.stopFront->enrol([&acceptor] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
  }
  asio::co_spawn(io, acceptLoop(listener), reportAsynchronousError);
  return bound;
}

}  // namespace relay
