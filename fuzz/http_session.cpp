// Raw bytes as one connection to the real front: the session (request heads, intake, bodies,
// keep-alive, several requests in a row, the answers), the relay's handler as main wires it (its
// three routes, request counting, the request log), with a registry in memory that is new for every
// input and a stand-in for the outgoing deliveries.
//
// Every input gets a new local stream socket pair: one end is served by `serveStream`, the same
// session code as a TCP connection's, with loopback connection information; the harness writes
// the bytes into the other end, ends its sending side and reads until the session closes. No
// listening socket, no TCP handshake, no port per input. The session must end the connection (a
// session that waits for more is reported as a time-out by the fuzzer), and whatever it wrote
// must begin as an HTTP/1.x answer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/relay_handler.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "delivery/delivery_outcome.hpp"
#include "http/serve_stream.hpp"
#include "registry/forward_target_store.hpp"

namespace {

namespace asio = boost::asio;

// Every delivery ends at once: receivers whose URL holds "fail" cannot be reached, the others
// answer 200 with the payload they got.
asio::awaitable<relay::DeliveryOutcome> deliverAtOnce(std::string url, std::string payload) {
  if (url.find("fail") != std::string::npos) {
    co_return relay::DeliveryFailure{relay::socketFailureText("Connection refused", url)};
  }
  relay::DeliveryAnswer answer;
  answer.status = 200;
  answer.headers["content-type"] = "application/json";
  answer.body = std::move(payload);
  co_return answer;
}

// The relay's handler, wired by the function main wires it with.
struct Relay {
  relay::ForwardTargetStore store{10};
  relay::FanoutShared fanouts;
  relay::Router router;
  relay::Handler handler = relay::relayHandler(router, store, deliverAtOnce, fanouts);
};

// Sends `bytes` on `socket`, ends its sending side, and gives every byte received until the
// other end closes.
std::string exchange(asio::io_context& io, asio::local::stream_protocol::socket& socket,
                     std::string_view bytes) {
  asio::async_write(socket, asio::buffer(bytes), [&socket](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
  });
  std::string received;
  char chunk[16384];
  bool closed = false;
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk, n);
      if (ec) {
        closed = true;
      } else {
        readMore();
      }
    });
  };
  readMore();
  while (!closed) io.run_one();
  return received;
}

struct Harness {
  asio::io_context io{1};
  // Without outstanding work the loop would stop once an input's last step ran.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};

  Harness() {
    relay::setRootThreshold(relay::kInfo);
    relay::setRootListener(relay::consoleListener);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;
  auto relay = std::make_unique<Relay>();
  std::string answers;
  {
    asio::local::stream_protocol::socket client(harness->io);
    asio::local::stream_protocol::socket server(harness->io);
    asio::local::connect_pair(client, server);
    asio::co_spawn(
        harness->io,
        relay::serveStream(std::move(server), {"127.0.0.1", 40000, 9990}, relay->handler),
        asio::detached);
    answers = exchange(harness->io, client, {reinterpret_cast<const char*>(data), size});
  }
  // Let the session's last steps run (its frame is freed after the socket closed).
  while (harness->io.poll() > 0) {
  }
  relay.reset();
  if (!answers.empty() && !answers.starts_with("HTTP/1.")) std::abort();
  return 0;
}
