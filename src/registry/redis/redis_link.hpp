// One link to the registry's Redis on the relay's event loop: every command has a time-out, and a
// lost connection is made again by itself with a capped back-off.
//
// Transport. The link's bytes go through an Asio stream of its own (RedisConnection): TCP, a Unix
// socket, or TLS over TCP (asio::ssl, the system's trust store or a CA file, the host name
// checked against the certificate and sent as SNI). hiredis writes the commands
// (redisFormatCommandArgv) and reads the replies (its reply reader), nothing more. Chosen over
// hiredis's own connections because hiredis 0.14, the version Debian 12 ships, has no TLS; and
// over hiredis on one end of a socket pair with a TLS pump in the process, because that doubles
// the sockets and copies every byte twice, while a stream of the relay's own lets a later change
// read replies straight into the registry's snapshot.
//
// `start` begins connecting (host names are resolved off the loop by Asio's resolver, again at
// each connection). With the Sentinel form of the address, each connection first asks the
// Sentinels in turn for the master's address (SENTINEL get-master-addr-by-name) and connects
// there. Each connection then authenticates (AUTH), selects the database (SELECT) and loads the
// scripts (SCRIPT LOAD); only then does `command` send anything. On the way it reads the server's
// eviction policy (CONFIG GET maxmemory-policy): a policy other than noeviction is logged SEVERE
// (Redis may then evict the registry's keys), a refused read (ACL, a renamed command) as a
// WARNING; either way the policy, or "unknown", is given to `evictionPolicySeen`. A server that
// says it is a replica (ROLE) is no usable connection: it is dropped and tried again later (with
// Sentinel: the Sentinels are asked again). While there is no such connection, `command` raises
// Unavailable at once, its message naming the latest cause; a command that gets no reply within
// the time-out also raises Unavailable and drops the connection (which is then made again). A
// reply that is an error reply is given, not raised, except READONLY, MASTERDOWN and LOADING:
// those mean this server cannot take the registry's writes now (a failover, a restart), so the
// connection is dropped and made again (resolving the host, or asking the Sentinels, again, with
// the back-off), and the command raises Unavailable. Connection failures are logged (SEVERE), a
// connection made is logged (INFO); no password ever appears.
//
// `evalScript` runs a loaded script by EVALSHA and falls back to EVAL when Redis no longer
// knows it. When the address asks for replicas to confirm writes (wait_replicas=N), the script's
// reply is given only once N replicas have it (WAIT, within `replicaWait`); fewer raise
// Unavailable ("not known to be stored") and drop the connection, since a master whose replicas
// stopped following it may be one that a failover left behind. `transaction` sends commands
// between MULTI and EXEC all at once, so that no other command of this link comes between them
// and Redis runs them as one step; it gives EXEC's reply, or, given a sink, hands that reply's
// elements to the sink as they are parsed (streamed_reply.hpp) and gives an array without
// elements. Transactions of reads only are answered while Redis holds writes back (CLIENT PAUSE
// WRITE). A command that Redis refused to queue fails EXEC (EXECABORT); READONLY, MASTERDOWN and
// LOADING there count as for `command`; a transaction that `writes` waits for the replicas as
// `evalScript` does. `stop` drops the connection and ends
// the reconnecting; the object must outlive the loop's handlers until then.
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
#include "registry/redis/redis_connection.hpp"

namespace relay {

struct RedisLinkOptions {
  std::chrono::milliseconds commandTimeout{5000};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds firstRetry{100};
  std::chrono::milliseconds retryCap{2000};
  std::chrono::milliseconds replicaWait{1000};  // how long WAIT waits for the replicas
  std::vector<std::string> scripts;             // Lua texts, loaded on each connection
  // Called at each connection with the server's maxmemory-policy, or "unknown".
  std::function<void(const std::string&)> evictionPolicySeen;
  // The TLS settings for a rediss:// address; the system's trust store when none is given.
  std::shared_ptr<RedisTls> tls;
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
                                                 const RedisReplySink* sink, bool writes);
  // The text of script number `script`, for EVAL inside a transaction; its hash for EVALSHA
  // (empty while there is no connection: the transaction then raises Unavailable).
  const std::string& scriptText(std::size_t script) const;
  const std::string& scriptHash(std::size_t script) const;

 private:
  // With wait_replicas=N: waits until N replicas have the writes so far (WAIT), else raises
  // Unavailable and drops the connection.
  boost::asio::awaitable<void> confirmWrite();
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay
