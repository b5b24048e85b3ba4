// One connection to a Redis server (or a Sentinel) on the relay's event loop: its bytes go through
// an Asio stream (TCP, a Unix socket, or TLS over TCP), and hiredis serves only to write commands
// (redisFormatCommandArgv) and to read replies (its reply reader, hiredis/read.h). hiredis's own
// connections cannot do TLS in the version Debian 12 ships (0.14), and a stream of the relay's
// own keeps every socket on the loop the same way, whatever the transport.
//
// `open` connects to one target within a time-out: a host name is resolved by Asio's resolver
// (off the loop) and each of its addresses tried in turn; over TLS the server's certificate must
// chain to the trust store of the RedisTls (the system's, or a CA file) and name the host (its
// DNS name, or its IP address when the host is one), and the host name goes out as SNI. Its
// failure is a message for the log, without any password (none is known here).
//
// `send` writes one command and waits for its reply: commands are pipelined, replies come back in
// order. `sendAll` writes several at once (a transaction's MULTI … EXEC), and may have the last
// reply read straight into a sink instead of a RedisReply tree. A command that gets no reply within
// its time-out closes the connection. Once closed (a read or write error, the server closing, a
// reply that cannot be read, a time-out, `close`), every command waiting and every later one gets
// no reply but the cause, and `onLost` is called once with the cause (not when `close` was called
// by the owner).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay {

// A time-out as the registry's log records give it: "500 ms".
std::string millisText(std::chrono::milliseconds ms);

struct RedisReply {
  enum class Kind { text, status, error, integer, nil, array };
  Kind kind = Kind::nil;
  std::string text;  // for text, status and error replies
  long long integer = 0;
  std::vector<RedisReply> elements;
};

// Takes an array reply element by element while it is parsed, instead of a RedisReply tree
// (streamed_reply.hpp tells which call comes for what).
struct RedisReplySink {
  std::function<void(std::size_t top, const RedisReply& value)> scalar;
  std::function<void(std::size_t top, std::size_t length)> array;
  std::function<void(std::size_t top, std::size_t index, std::string_view text)> text;
};

// The TLS settings of connections: the trust store and the protocol versions (TLS 1.2 and
// later). Made once, at start-up.
class RedisTls {
 public:
  // The system's trust store when `caFile` is empty, else the certificates of that PEM file;
  // or a message saying why the file cannot be used.
  static std::variant<std::shared_ptr<RedisTls>, std::string> load(const std::string& caFile);
  ~RedisTls();
  RedisTls(const RedisTls&) = delete;
  RedisTls& operator=(const RedisTls&) = delete;

  struct Context;
  Context& context() { return *context_; }

 private:
  RedisTls();
  std::unique_ptr<Context> context_;
};

// Where a connection goes: a host and port (with TLS when `tls` is given), or a Unix socket.
struct RedisTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string socketPath;  // a Unix socket when not empty
  std::shared_ptr<RedisTls> tls;
};

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  // A command's reply, or why there is none.
  struct Outcome {
    std::optional<RedisReply> reply;
    std::string failure;
    bool timedOut = false;  // no reply within the time-out (the connection is then closed)
  };

  static boost::asio::awaitable<std::variant<std::shared_ptr<RedisConnection>, std::string>> open(
      boost::asio::any_io_executor executor, const RedisTarget& target,
      std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  boost::asio::awaitable<Outcome> send(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout);
  // Writes `commands` at once, in order, so that nothing comes between them, and waits for the
  // last reply (the time-out counts for that one). With `sink`, the last reply, when it is an
  // array, is handed to the sink as it is parsed and given as an array without elements (it must
  // outlive the call). Gives one outcome per command.
  boost::asio::awaitable<std::vector<Outcome>> sendAll(
      const std::vector<std::vector<std::string>>& commands, const RedisReplySink* sink,
      std::chrono::milliseconds timeout);
  void close(const std::string& why);
  bool isOpen() const;
  // The cause once closed.
  const std::string& lostCause() const;

  std::function<void(const std::string&)> onLost;

  struct Impl;

 private:
  explicit RedisConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the reading and writing loops
};

}  // namespace relay
