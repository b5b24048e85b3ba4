// The address of the shared registry's Redis, read from the setting VRX_REGISTRY_URL, in one of
// these forms:
//   redis://[user:password@]host:port[/db]          plain TCP
//   rediss://[user:password@]host:port[/db]         TLS over TCP (the host name is verified)
//   unix://[[user]:password@]/path/to/socket[?db=N] a Unix socket (also written redis+unix://)
//   redis+sentinel://[[user]:password@]host:port[,host:port…]/MASTERNAME[/db]
//                    [?sentinel_user=U&sentinel_password=P&wait_replicas=N]
//                                                   the master that the Sentinels name
//   rediss+sentinel://…                             the same, over TLS to the Sentinels and the
//                                                   master
//
// The user and the password may be percent-encoded (a password holding "@", ":" or "/" must be);
// an empty user means the password alone (Redis's default user). A host is a name, an IPv4
// address or an IPv6 address in brackets; a port is 1 to 65535; the database a whole number (0
// when left out). In the Sentinel form the user and the password are the master's (and its
// replicas'); the Sentinels are asked without a password unless sentinel_password (and
// sentinel_user) say otherwise, because Sentinels keep their own (requirepass in
// sentinel.conf), which need not be the master's. wait_replicas=N (0 to 9) asks that each write
// of the registry be confirmed by N replicas (Redis's WAIT) before it is acknowledged: with N the
// number of replicas, a failover loses no acknowledged write. Messages about a value never repeat
// it, so a password never reaches a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay {

struct RedisEndpoint {
  std::string host;  // without brackets
  std::uint16_t port = 0;

  // host:port, an IPv6 address in brackets.
  std::string text() const;
};

struct RedisAddress {
  enum class Transport { tcp, tls, unixSocket };
  Transport transport = Transport::tcp;
  std::string host;  // without brackets; for tcp and tls
  std::uint16_t port = 0;
  std::string socketPath;  // for unixSocket
  std::string user;
  std::optional<std::string> password;
  std::int64_t db = 0;
  // The Sentinel form: the Sentinels to ask, the master's name and the Sentinels' own
  // credentials. host and port are then empty until a Sentinel names the master.
  std::vector<RedisEndpoint> sentinels;
  std::string masterName;
  std::string sentinelUser;
  std::optional<std::string> sentinelPassword;
  int waitReplicas = 0;  // replicas that must confirm each write; 0: none asked

  bool viaSentinel() const { return !sentinels.empty(); }
  // The address for logs and messages, with every password written as "***".
  std::string maskedText() const;
};

// The address, or a message that says what is wrong with the text.
std::variant<RedisAddress, std::string> parseRedisAddress(std::string_view text);

}  // namespace relay
