// Raw bytes as one connection to the real server: the accept loop and the session (request heads,
// intake, bodies, keep-alive, several requests in a row, the answers), the router with the
// relay's three routes, the request log and the handlers, with a registry in memory that is new
// for every input and a stand-in for the outgoing deliveries.
//
// The server listens on a port the system picks; every input opens one loopback connection,
// sends the bytes, ends its sending side and reads until the server closes. The server must end
// the connection (a session that waits for more is reported as a time-out by the fuzzer), and
// whatever it wrote must begin as an HTTP/1.x answer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/console.hpp"
#include "core/log.hpp"
#include "fanout/delivery_outcome.hpp"
#include "fanout/fanout_route.hpp"
#include "http/request_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "registry/forward_target_store.hpp"
#include "registry/registry_routes.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// The relay's handler, wired as main wires it.
struct Relay {
  relay::ForwardTargetStore store{10};
  relay::Router router;
  relay::Handler handler;

  Relay() {
    router.get("/health", relay::healthHandler(store));
    router.post("/addClient", relay::addClientHandler(store));
    router.post("/notify", relay::notifyHandler(store, deliverAtOnce));
    handler = relay::logRequests(router.handler());
  }
};

class Client {
 public:
  // Connects through the loop: a blocking connect fails with EINTR when the fuzzer's timer signal
  // (SIGALRM, every half time-out) arrives during it.
  Client(asio::io_context& io, std::uint16_t port) : socket_(io) {
    boost::system::error_code result = asio::error::would_block;
    socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [&result](boost::system::error_code ec) { result = ec; });
    while (result == asio::error::would_block) io.run_one();
    if (result) {
      std::fprintf(stderr, "cannot connect to the server: %s\n", result.message().c_str());
      std::abort();
    }
  }

  // Sends `bytes`, ends the sending side, and gives every byte received until the server closes.
  std::string exchange(asio::io_context& io, std::string_view bytes) {
    asio::async_write(socket_, asio::buffer(bytes), [this](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
    readMore();
    while (!closed_) io.run_one();
    boost::system::error_code ignored;
    socket_.close(ignored);
    return std::move(received_);
  }

 private:
  void readMore() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [this](boost::system::error_code ec, std::size_t n) {
                              received_.append(chunk_, n);
                              if (ec) {
                                closed_ = true;
                              } else {
                                readMore();
                              }
                            });
  }

  tcp::socket socket_;
  char chunk_[16384];
  std::string received_;
  bool closed_ = false;
};

struct Harness {
  asio::io_context io{1};
  std::unique_ptr<Relay> relay;
  std::uint16_t port = 0;

  Harness() {
    relay::setRootThreshold(relay::kInfo);
    relay::setRootListener(relay::consoleListener);
    port = relay::startServer(
        io, 0, [this](const relay::HandlerRequest& request) { return relay->handler(request); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;
  harness->relay = std::make_unique<Relay>();
  std::string answers;
  {
    Client client(harness->io, harness->port);
    answers = client.exchange(harness->io, {reinterpret_cast<const char*>(data), size});
  }
  // Let the session's last steps run (its frame is freed after the socket closed).
  while (harness->io.poll() > 0) {
  }
  harness->relay.reset();
  if (!answers.empty() && !answers.starts_with("HTTP/1.")) std::abort();
  return 0;
}
