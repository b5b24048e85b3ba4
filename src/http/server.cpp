#include "http/server.hpp"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>

#include "core/log.hpp"
#include "http/client_address.hpp"
#include "http/session.hpp"

namespace relay {
namespace serving {

// Global on purpose: the Date header depends only on the clock's second, shared by every server in
// the process (each runs on the one event loop thread).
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

using Session = serving::Session<beast::tcp_stream>;

// Like events in the log: the first at once, then at most one record every 10 s with the count
// since the previous one (an event within 10 s of a record waits for the end of those 10 s).
class ThrottledNotice {
 public:
  using Write = std::function<void(std::size_t count)>;

  ThrottledNotice(const asio::any_io_executor& executor, Write write)
      : timer_(executor), write_(std::move(write)) {}

  void count() {
    ++pending_;
    if (waiting_) return;
    const Clock::time_point now = Clock::now();
    if (!logged_ || now - *logged_ >= kEvery) {
      flush(now);
      return;
    }
    waiting_ = true;
    timer_.expires_at(*logged_ + kEvery);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;  // the timer went with its listener
      waiting_ = false;
      flush(Clock::now());
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{10};

  void flush(Clock::time_point now) {
    logged_ = now;
    write_(std::exchange(pending_, 0));
  }

  asio::steady_timer timer_;
  Write write_;
  std::optional<Clock::time_point> logged_;
  std::size_t pending_ = 0;
  bool waiting_ = false;
};

// The soft open-file limit now: an operator may change it while the relay runs.
std::size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max() / 2;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

struct Listener {
  Listener(tcp::acceptor socket, Handler serve, ServerOptions given)
      : acceptor(std::move(socket)),
        handler(std::move(serve)),
        options(std::move(given)),
        closedForRoom(
            acceptor.get_executor(),
            [this](std::size_t closed) {
              log().info("Descriptors running short (limit " + std::to_string(descriptorLimit()) +
                         ", " + std::to_string(table().size()) + " connections open): closed " +
                         std::to_string(closed) + " waiting connection" + (closed == 1 ? "" : "s") +
                         ", idle kept-alive ones first, to make room for new clients");
            }),
        refusedForSource(acceptor.get_executor(), [this](std::size_t refused) {
          log().info("Connections refused: " + std::to_string(refused) +
                     " from addresses that already held " +
                     std::to_string(options.maxConnectionsPerSource) +
                     " connections (VRX_MAX_CONNECTIONS_PER_SOURCE), the latest from " +
                     latestRefused);
        }) {}

  ConnectionTable& table() { return options.connections ? *options.connections : ownTable; }

  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  StopFront::Enrolment enrolment;
  ConnectionTable ownTable;  // when the options name no table
  std::string latestRefused;
  ThrottledNotice closedForRoom;
  ThrottledNotice refusedForSource;
};

void reportAsynchronousError(std::exception_ptr failure) {
  if (failure) reportError("Asynchronous error\n" + failureText(failure), stackTraceText());
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Closes one waiting connection to free its descriptor; gives whether one was closed.
bool closeOneForRoom(Listener& listener) {
  if (!listener.table().closeOne()) return false;
  listener.closedForRoom.count();
  return true;
}

// One accepted connection; `listener` holds the handler, the options and the table that the
// session refers to, so the session goes first. It is a local of the body: when the io_context is
// destroyed with the connection still open, the frame destroys its locals before its parameters
// (whose own order the compiler chooses).
asio::awaitable<void> serveConnection([[maybe_unused]] std::shared_ptr<Listener> listener,
                                      std::unique_ptr<Session> given) {
  std::unique_ptr<Session> session = std::move(given);
  co_await session->run();
  session.reset();
}

// Takes one accepted connection in: refused when its source holds its most; else it enters the
// table, and waiting connections are closed while the connections are past their room.
void admit(const std::shared_ptr<Listener>& listener, tcp::socket socket) {
  const ServerOptions& options = listener->options;
  ConnectionTable& table = listener->table();
  std::string source;
  if (options.maxConnectionsPerSource > 0) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone; the socket closes here
    source = peerAddressText(remote.address());
    if (table.from(source) >= options.maxConnectionsPerSource) {
      listener->latestRefused = std::move(source);
      listener->refusedForSource.count();
      return;
    }
  }
  auto session = std::make_unique<Session>(std::move(socket), listener->handler, options);
  session->enterTable(table, std::move(source));
  const std::size_t room = connectionRoom(descriptorLimit(), options.reservedDescriptors);
  while (table.size() > room && closeOneForRoom(*listener)) {
  }
  asio::co_spawn(listener->acceptor.get_executor(), serveConnection(listener, std::move(session)),
                 reportAsynchronousError);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener) {
  asio::steady_timer pause(listener->acceptor.get_executor());
  while (listener->acceptor.is_open()) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kTuple);
    if (ec) {
      // A waiting connection gives its descriptor to the one that could not be accepted; with
      // none to close, wait a moment rather than spin.
      if (outOfDescriptors(ec) && !closeOneForRoom(*listener)) {
        pause.expires_after(listener->options.acceptRetryDelay);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    admit(listener, std::move(socket));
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
  auto listener = std::make_shared<Listener>(tcp::acceptor(io), std::move(handler), options);
  tcp::acceptor& acceptor = listener->acceptor;
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) throw ListenFailure("\"" + options.address + "\" is not an IP address");
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  // Asio's own exceptions name its source lines; the system's reason alone is what an operator
  // needs ("Address already in use").
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Dual stack whatever the system's default (net.ipv6.bindv6only): "::" takes IPv4 as well.
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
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
