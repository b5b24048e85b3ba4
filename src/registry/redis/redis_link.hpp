// One connection to Redis on the relay's event loop, through hiredis's asynchronous API: its
// socket is watched by the loop (never a blocking call), every command has a time-out, and a
// lost connection is made again by itself with a capped back-off.
//
// `start` begins connecting (host names are resolved off the loop by Asio's resolver). Each
// connection first authenticates (AUTH), selects the database (SELECT) and loads the scripts
// (SCRIPT LOAD); only then does `command` send anything. On the way it reads the server's
// eviction policy (CONFIG GET maxmemory-policy): a policy other than noeviction is logged SEVERE
// (Redis may then evict the registry's keys), a refused read (ACL, a renamed command) as a
// WARNING; either way the policy, or "unknown", is given to `evictionPolicySeen`. A server that
// says it is a replica (ROLE) is no usable connection: it is dropped and tried again later. While
// there is no such connection, `command` raises Unavailable at once, its message naming the latest
// cause; a command that gets no reply within the time-out also raises Unavailable and drops the
// connection (which is then made again). A reply that is an error reply is given, not raised,
// except READONLY, MASTERDOWN and LOADING: those mean this server cannot take the registry's writes
// now (a failover, a restart), so the connection is dropped and made again (resolving the host
// again, with the back-off), and the command raises Unavailable. Connection failures are logged
// (SEVERE), a connection made is logged (INFO); the password never appears.
//
// `evalScript` runs a loaded script by EVALSHA and falls back to EVAL when Redis no longer
// knows it. `transaction` sends commands between MULTI and EXEC all at once, so that no other
// command of this link comes between them and Redis runs them as one step; it gives EXEC's reply,
// or, given a sink, hands that reply's elements to the sink as they are parsed (streamed_reply.hpp)
// and gives an array without elements. Transactions of reads only are answered while Redis holds
// writes back (CLIENT PAUSE WRITE). A command that Redis refused to queue fails EXEC
// (EXECABORT); READONLY, MASTERDOWN and LOADING there count as for `command`. `stop` drops the
// connection and ends the reconnecting; the object must outlive the loop's handlers until then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/redis/redis_address.hpp"

namespace relay {

struct RedisReply {
  enum class Kind { text, status, error, integer, nil, array };
  Kind kind = Kind::nil;
  std::string text;  // for text, status and error replies
  long long integer = 0;
  std::vector<RedisReply> elements;
};

// Takes an array reply element by element while it is parsed (streamed_reply.hpp tells which
// call comes for what).
struct RedisReplySink {
  std::function<void(std::size_t top, const RedisReply& value)> scalar;
  std::function<void(std::size_t top, std::size_t length)> array;
  std::function<void(std::size_t top, std::size_t index, std::string_view text)> text;
};

struct RedisLinkOptions {
  std::chrono::milliseconds commandTimeout{5000};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds firstRetry{100};
  std::chrono::milliseconds retryCap{2000};
  std::vector<std::string> scripts;  // Lua texts, loaded on each connection
  // Called at each connection with the server's maxmemory-policy, or "unknown".
  std::function<void(const std::string&)> evictionPolicySeen;
};

class RedisLink {
 public:
  RedisLink(boost::asio::any_io_executor executor, RedisAddress address, RedisLinkOptions options);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void start();
  void stop();
  // Whether commands can be sent now.
  bool ready() const;

  boost::asio::awaitable<RedisReply> command(std::vector<std::string> args);
  // Runs script number `script` of the options with its keys and then its arguments.
  boost::asio::awaitable<RedisReply> evalScript(std::size_t script, std::vector<std::string> keys,
                                                std::vector<std::string> args);
  // `sink`, when given, must outlive the call.
  boost::asio::awaitable<RedisReply> transaction(std::vector<std::vector<std::string>> commands,
                                                 const RedisReplySink* sink = nullptr);
  // The text of script number `script`, for EVAL inside a transaction; its hash for EVALSHA
  // (empty while there is no connection: the transaction then raises Unavailable).
  const std::string& scriptText(std::size_t script) const;
  const std::string& scriptHash(std::size_t script) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay
