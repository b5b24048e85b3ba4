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
// knows it. `evalReadOnlyScript` runs a script that writes nothing (its text begins with the
// shebang line "#!lua flags=no-writes") by EVALSHA_RO (EVAL_RO when Redis forgot it), which Redis
// runs where writes are held back or refused; a server without EVALSHA_RO (before 7.0, or with
// the command renamed away) is given such a script without its shebang line and runs it by
// EVALSHA, as `evalScript` does. Whether it has EVALSHA_RO is asked at each connection
// (COMMAND INFO). `stop` drops the connection and ends the reconnecting; the object must outlive
// the loop's handlers until then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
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
  boost::asio::awaitable<RedisReply> evalReadOnlyScript(std::size_t script,
                                                        std::vector<std::string> keys,
                                                        std::vector<std::string> args);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay
