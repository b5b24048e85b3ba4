/*
 * Opens one Redis connection over TCP, TLS over TCP or a Unix socket, and runs its traffic on Asio
 * while hiredis only formats commands and parses replies. Each connection keeps its state in a
 * shared Impl that the connection, a reading coroutine and a writing coroutine all hold. `sendAll`
 * formats commands into `outbox`, queues one Wait per command in `pending` and starts the writer
 * when none runs. The reader feeds received bytes to the hiredis reader, and each complete reply
 * fills the front Wait and wakes it by cancelling its timer. Any failure goes through `fail`,
 * which closes the socket, marks every Wait lost and tells the owner once.
 */
#include "registry/redis/redis_connection.hpp"

#include "registry/redis/streamed_reply.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace relay {
namespace asio = boost::asio;

namespace {

// Awaited operations give their error code in a tuple instead of throwing, so each step checks it
// itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A reply larger than one chunk is fed to the reader over several reads.
constexpr std::size_t kReadChunk = 64 * 1024;

using TcpSocket = asio::ip::tcp::socket;
using LocalSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

// Copies a hiredis reply tree recursively: an array of two strings becomes an array RedisReply
// with two text elements. Nil and any other type fall to the default and keep Kind::nil.
RedisReply converted(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::text;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(converted(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

// The words the log uses for a stream's failure.
std::string failureText(const boost::system::error_code& ec) {
  // A TLS peer that closes without a close_notify gives stream_truncated, which is reported like a
  // plain end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "Server closed the connection";
  }
  return ec.message();
}

// One command waiting for its reply: its timer doubles as the signal that the reply came.
struct Wait {
  // Only the timer of the last command in a batch is ever armed. `done` is set before the timer is
  // cancelled, so the waiter can tell a reply or a loss from a time-out.
  explicit Wait(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool done = false;
  std::optional<RedisReply> reply;
  std::string lost;  // why no reply will come
};

}  // namespace

// For example, 500 ms gives "500 ms".
std::string millisText(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

// Holds the Asio TLS client context that every TLS stream made from this RedisTls uses.
struct RedisTls::Context {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
};

RedisTls::RedisTls() : context_(std::make_unique<Context>()) {}
RedisTls::~RedisTls() = default;

std::variant<std::shared_ptr<RedisTls>, std::string> RedisTls::load(const std::string& caFile) {
  // The constructor is private, so make_shared cannot reach it and `new` is used instead.
  std::shared_ptr<RedisTls> tls(new RedisTls());
  auto& ssl = tls->context_->ssl;
  // The protocol floor and peer verification are set before the trust source is chosen, so both
  // branches get them.
  SSL_CTX_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION);
  ssl.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (caFile.empty()) {
    ssl.set_default_verify_paths(ec);
    if (ec) return "cannot use the system's trust store: " + ec.message();
    return tls;
  }
  // Opening the file first reports a missing or unreadable file with the system's reason. A file
  // that opens but holds no usable certificate fails later, at load_verify_file.
  if (std::FILE* file = std::fopen(caFile.c_str(), "r")) {
    std::fclose(file);
  } else {
    return "cannot read " + caFile + ": " + std::strerror(errno);
  }
  ssl.load_verify_file(caFile, ec);
  if (ec) return caFile + " holds no PEM certificate that can be used (" + ec.message() + ")";
  return tls;
}

struct RedisConnection::Impl {
  Impl(asio::any_io_executor executor, std::variant<TcpSocket, LocalSocket, TlsStream> stream)
      : executor(executor), stream(std::move(stream)), reader(redisReaderCreate()) {
    // Ties the reader to `sinks`, which the read loop keeps in step with `pending`, one entry per
    // command.
    if (reader != nullptr) streamRepliesOf(*reader, sinks);
  }
  ~Impl() {
    if (reader != nullptr) redisReaderFree(reader);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  asio::any_io_executor executor;
  std::variant<TcpSocket, LocalSocket, TlsStream> stream;
  redisReader* reader;
  // Holds one Wait per written command, in the order sent; Redis answers in order, so each reply
  // belongs to the front entry.
  std::deque<std::shared_ptr<Wait>> pending;
  ReplySinks sinks;  // beside `pending`: the sink of each command's reply, or none
  // Holds formatted bytes the writer has not taken yet; `writing` says whether a writer coroutine
  // is running.
  std::string outbox;
  bool writing = false;
  // Set only by `fail` and never cleared: a closed Impl stays closed.
  bool closed = false;
  std::string cause;

  // For TLS only the TCP layer is closed, with no TLS shutdown. Closing makes any pending read,
  // write or connect finish with an error.
  void closeSocket() {
    boost::system::error_code ignored;
    std::visit(
        [&](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsStream>) {
            s.lowest_layer().close(ignored);
          } else {
            s.close(ignored);
          }
        },
        stream);
  }
};

namespace {

// Closes the connection's socket when `timeout` passes first; `fired` then tells so.
class Deadline {
 public:
  // `fired` sits in a shared_ptr because, if the timer has already expired, the handler can still
  // run after the Deadline is gone. A cancel in the destructor arrives too late to stop a handler
  // already queued.
  Deadline(const std::shared_ptr<RedisConnection::Impl>& impl, std::chrono::milliseconds timeout)
      : timer_(impl->executor), fired_(std::make_shared<bool>(false)) {
    timer_.expires_after(timeout);
    timer_.async_wait([impl, fired = fired_](boost::system::error_code ec) {
      // A cancel from the destructor gives an error code, so the socket is left open.
      if (ec) return;
      *fired = true;
      impl->closeSocket();
    });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

// Why the TLS handshake failed, in the log's words.
std::string handshakeFailure(TlsStream& stream, const std::string& host,
                             const boost::system::error_code& ec) {
  // A refused certificate gives a clearer reason than the handshake's own error code.
  const long verified = SSL_get_verify_result(stream.native_handle());
  if (verified != X509_V_OK) {
    return "TLS: the certificate of " + host + " was refused (" +
           X509_verify_cert_error_string(verified) + ")";
  }
  return "TLS handshake with " + host + " failed (" + ec.message() + ")";
}

// Connects the impl's stream to `endpoint` (and does the TLS handshake for `host`): "" or why not.
asio::awaitable<std::string> connectStream(std::shared_ptr<RedisConnection::Impl> impl,
                                           asio::ip::tcp::endpoint endpoint,
                                           const std::string& host,
                                           std::chrono::milliseconds timeout) {
  // When the deadline fires it closes the socket and the awaited step fails with an abort. `fired`
  // is checked first, so the message names the time-out instead of that abort.
  const Deadline deadline(impl, timeout);
  const std::string late = "no connection within " + millisText(timeout);
  if (auto* tcp = std::get_if<TcpSocket>(&impl->stream)) {
    auto [ec] = co_await tcp->async_connect(endpoint, kAwait);
    if (deadline.fired()) co_return late;
    if (ec) co_return ec.message();
    // Turns off Nagle so small pipelined commands go out at once; an error from this option is not
    // checked.
    tcp->set_option(asio::ip::tcp::no_delay(true), ec);
    co_return "";
  }
  auto& tls = std::get<TlsStream>(impl->stream);
  auto [ec] = co_await tls.lowest_layer().async_connect(endpoint, kAwait);
  if (deadline.fired()) co_return late;
  if (ec) co_return ec.message();
  tls.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  SSL* ssl = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code notAddress;
  // Decides whether `host` is an IP literal. For a literal, the certificate must carry that
  // address. For a name, it must match with no partial wildcards, and the name also goes out as
  // SNI, which carries names only.
  asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto [handshake] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
  // A server that does not speak TLS on that port often just waits for the end of a line.
  if (deadline.fired())
    co_return "no TLS handshake with " + host + " within " + millisText(timeout);
  if (handshake) co_return handshakeFailure(tls, host, handshake);
  co_return "";
}

}  // namespace

namespace {

// Ends the connection: every waiting command learns why, and the owner is told when `owner` is
// given (the connection, when it still exists and did not close itself).
void fail(RedisConnection::Impl& impl, const std::string& why,
          const std::weak_ptr<RedisConnection>& owner) {
  // Runs only once: later calls return at once, so the first cause is the one kept.
  if (impl.closed) return;
  impl.closed = true;
  impl.cause = why;
  impl.closeSocket();
  // The queues are emptied before the waits are woken, so nothing can still pair a reply with
  // them.
  auto waiting = std::move(impl.pending);
  impl.pending.clear();
  impl.sinks.clear();
  for (auto& wait : waiting) {
    wait->done = true;
    wait->lost = why;
    // Cancelling wakes the waiting `sendAll`, which sees `done` and reports `lost` instead of a
    // time-out.
    wait->timer.cancel();
  }
  // The destructor and `close` pass an empty owner, so `onLost` is not called for them.
  if (const auto connection = owner.lock(); connection && connection->onLost) {
    connection->onLost(why);
  }
}

}  // namespace

// The reading and writing sides, as coroutines that hold the impl (not the connection: dropping
// the connection closes its socket, which ends them).
struct RedisConnectionLoops {
  // The loop holds the Impl strongly and the connection only weakly, so dropping the connection
  // closes the socket and ends the loop.
  static asio::awaitable<void> read(std::weak_ptr<RedisConnection> owner,
                                    std::shared_ptr<RedisConnection::Impl> impl) {
    std::vector<char> buffer(kReadChunk);
    while (!impl->closed) {
      auto [ec, n] = co_await std::visit(
          [&](auto& s) { return s.async_read_some(asio::buffer(buffer), kAwait); }, impl->stream);
      // `fail` may have run during the read (a time-out or `close`). The abort caused by that
      // close is not reported as a new cause.
      if (impl->closed) break;
      if (ec) {
        fail(*impl, failureText(ec), owner);
        break;
      }
      // A whole chunk is fed, then every complete reply is drained. A reply split across reads
      // gives a null `raw` until its rest arrives.
      if (redisReaderFeed(impl->reader, buffer.data(), n) != REDIS_OK) {
        fail(*impl, "out of memory for a reply", owner);
        break;
      }
      while (!impl->closed) {
        void* raw = nullptr;
        if (redisReaderGetReply(impl->reader, &raw) != REDIS_OK) {
          fail(*impl, std::string("a reply that cannot be read (") + impl->reader->errstr + ")",
               owner);
          break;
        }
        if (raw == nullptr) break;
        RedisReply reply;
        // The reply's elements went to the sink, so only an empty array stands for it here.
        if (raw == streamedReply()) {
          reply.kind = RedisReply::Kind::array;  // its elements went to the sink
        } else {
          reply = converted(*static_cast<redisReply*>(raw));
          freeReplyObject(raw);
        }
        // A reply when nothing is pending means the stream is out of step with the commands, so
        // the connection ends.
        if (impl->pending.empty()) {
          fail(*impl, "a reply to no command", owner);
          break;
        }
        const std::shared_ptr<Wait> wait = std::move(impl->pending.front());
        impl->pending.pop_front();
        // `sinks` is popped together with `pending` so that the two stay aligned.
        if (!impl->sinks.empty()) impl->sinks.pop_front();
        wait->done = true;
        wait->reply = std::move(reply);
        wait->timer.cancel();
      }
    }
  }

  // The outbox is swapped out for each round, so commands added during a write go out in the next
  // round. The loop ends when the outbox is empty, and `writing` is cleared so the next `sendAll`
  // starts a new writer.
  static asio::awaitable<void> write(std::weak_ptr<RedisConnection> owner,
                                     std::shared_ptr<RedisConnection::Impl> impl) {
    std::string sending;
    while (!impl->closed && !impl->outbox.empty()) {
      sending.clear();
      sending.swap(impl->outbox);
      auto [ec, n] = co_await std::visit(
          [&](auto& s) { return asio::async_write(s, asio::buffer(sending), kAwait); },
          impl->stream);
      if (ec) {
        fail(*impl, failureText(ec), owner);
        break;
      }
    }
    impl->writing = false;
  }
};

RedisConnection::RedisConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedisConnection::~RedisConnection() {
  // Every waiting command gets "the connection was closed"; closing the socket also ends both
  // loops.
  fail(*impl_, "the connection was closed", {});
}

bool RedisConnection::isOpen() const {
  return !impl_->closed;
}

const std::string& RedisConnection::lostCause() const {
  return impl_->cause;
}

void RedisConnection::close(const std::string& why) {
  fail(*impl_, why, {});
}

// One command with no sink: the single outcome is the last one.
asio::awaitable<RedisConnection::Outcome> RedisConnection::send(
    const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const std::vector<std::vector<std::string>> one = {args};
  std::vector<Outcome> outcomes = co_await sendAll(one, nullptr, timeout);
  co_return std::move(outcomes.back());
}

asio::awaitable<std::vector<RedisConnection::Outcome>> RedisConnection::sendAll(
    const std::vector<std::vector<std::string>>& commands, const RedisReplySink* sink,
    std::chrono::milliseconds timeout) {
  // The Impl is copied so it stays alive across the awaits, even if the connection is destroyed
  // meanwhile.
  const std::shared_ptr<Impl> impl = impl_;
  std::vector<Outcome> outcomes(commands.size());
  // A closed connection writes nothing, and every outcome gets the stored cause.
  if (impl->closed) {
    for (auto& o : outcomes) o.failure = impl->cause;
    co_return outcomes;
  }
  // Every command is formatted before anything is queued. A formatting failure therefore queues
  // none, and the batch goes into the outbox whole, with no other caller's bytes between its
  // commands.
  std::string formattedAll;
  for (const auto& args : commands) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    char* formatted = nullptr;
    const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()),
                                              argv.data(), lengths.data());
    if (length < 0) {
      for (auto& o : outcomes) o.failure = "out of memory for a command";
      co_return outcomes;
    }
    // In RESP, for example, {"GET","k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    formattedAll.append(formatted, static_cast<std::size_t>(length));
    redisFreeCommand(formatted);
  }
  impl->outbox.append(formattedAll);
  std::vector<std::shared_ptr<Wait>> waits;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    waits.push_back(std::make_shared<Wait>(impl->executor));
    impl->pending.push_back(waits.back());
    // Only the last command gets the sink: for MULTI, SET, EXEC, the sink is on EXEC.
    impl->sinks.push_back(i + 1 == commands.size() ? sink : nullptr);
  }
  Wait& last = *waits.back();
  // Only the last wait is timed. Replies come in order, so its reply means the earlier ones have
  // already come.
  last.timer.expires_after(timeout);
  // A running writer picks up the appended bytes in its next round, so a new one is started only
  // when none runs.
  if (!impl->writing) {
    impl->writing = true;
    asio::co_spawn(impl->executor, RedisConnectionLoops::write(weak_from_this(), impl),
                   asio::detached);
  }
  // This wakes on expiry (a time-out) or on cancel (the reply came, or `fail` ran); `done` tells
  // which.
  co_await last.timer.async_wait(kAwait);
  if (!last.done) {
    const std::string why = "Redis did not answer within " + millisText(timeout);
    // The whole connection is closed so that a late reply cannot be paired with a later command.
    // Every outcome is then marked as timed out, including ones that had already been answered.
    fail(*impl, why, weak_from_this());
    for (auto& o : outcomes) o = Outcome{std::nullopt, why, true};
    co_return outcomes;
  }
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (waits[i]->reply) {
      outcomes[i].reply = std::move(waits[i]->reply);
    } else {
      outcomes[i].failure = waits[i]->lost;
    }
  }
  co_return outcomes;
}

// Unix socket targets get one connect under a deadline. Host targets are tried address by address.
asio::awaitable<std::variant<std::shared_ptr<RedisConnection>, std::string>> RedisConnection::open(
    asio::any_io_executor executor, const RedisTarget& target, std::chrono::milliseconds timeout) {
  std::shared_ptr<Impl> impl;
  if (!target.socketPath.empty()) {
    impl = std::make_shared<Impl>(executor, LocalSocket(executor));
    const Deadline deadline(impl, timeout);
    const asio::local::stream_protocol::endpoint endpoint(target.socketPath);
    auto [ec] = co_await std::get<LocalSocket>(impl->stream).async_connect(endpoint, kAwait);
    if (deadline.fired()) co_return "no connection within " + millisText(timeout);
    if (ec) co_return target.socketPath + ": " + ec.message();
  } else {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code ec;
    // An IP literal skips the resolver.
    const auto ip = asio::ip::make_address(target.host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, target.port);
    } else {
      asio::ip::tcp::resolver resolver(executor);
      const std::string service = std::to_string(target.port);
      auto [error, results] = co_await resolver.async_resolve(target.host, service, kAwait);
      if (error) co_return "cannot resolve " + target.host + ": " + error.message();
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // The failure kept is that of the last address tried; "no address" remains only when the
    // resolver gave none.
    std::string failure = "no address for " + target.host;
    for (const auto& endpoint : endpoints) {
      if (target.tls) {
        // Each address gets a fresh Impl and socket, so a socket that failed or was closed is
        // never reused.
        impl = std::make_shared<Impl>(executor,
                                      TlsStream(TcpSocket(executor), target.tls->context().ssl));
      } else {
        impl = std::make_shared<Impl>(executor, TcpSocket(executor));
      }
      failure = co_await connectStream(impl, endpoint, target.host, timeout);
      if (failure.empty()) break;
      // Resetting means that an empty `impl` after the loop shows every address failed.
      impl.reset();
    }
    if (!impl) co_return failure;
  }
  // The reader starts only once the connection exists, so it can be handed a weak owner. The
  // writer starts later, from `sendAll`.
  std::shared_ptr<RedisConnection> connection(new RedisConnection(impl));
  asio::co_spawn(executor, RedisConnectionLoops::read(connection, impl), asio::detached);
  co_return connection;
}

}  // namespace relay
