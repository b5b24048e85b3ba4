// A receiver for the latency-bound and dead-receiver figures: it answers every POST with
// 200 {} after a fixed delay, or never (it reads the request, then holds the connection until the
// client closes it), on 127.0.0.1 and a port the system chooses, which it prints. One thread,
// one event loop, so thousands of requests can wait at once without a thread each.
//
// Usage: delay_receiver <delay-ms>     (a negative delay: never answer)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
    "connection: close\r\n\r\n{}";

std::size_t contentLength(const std::string& head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

asio::awaitable<void> serve(tcp::socket socket, long delayMs) {
  boost::system::error_code ec;
  std::string buffer;
  const std::size_t headEnd =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::size_t whole = headEnd + contentLength(buffer.substr(0, headEnd));
  if (buffer.size() < whole) {
    co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                              asio::transfer_exactly(whole - buffer.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  if (delayMs < 0) {  // never answer: wait for the client to give up
    char sink[512];
    for (;;) {
      co_await socket.async_read_some(asio::buffer(sink),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(delayMs));
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_write(socket, asio::buffer(kAnswer.data(), kAnswer.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, long delayMs) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), delayMs), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: delay_receiver <delay-ms>  (negative: never answer)\n");
    return 2;
  }
  const long delayMs = std::strtol(argv[1], nullptr, 10);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, accept(acceptor, delayMs), asio::detached);
  io.run();
}
