// The HTTP front: binding, accepting, and one session coroutine per connection.
//
// A session serves each request in named steps: read the head, take the request in, let the
// handler answer (reading the body when it asks), drain the body nobody read or close, write. A
// head that does not parse or a request that cannot be taken in is answered with the status of
// its failure (http/failure_rule.hpp: 400 "Bad Request", or 500 "Internal Server Error") as plain
// text, with a report on standard error, without calling the handler, and the connection closed.
// A failure that escapes the handler is reported on standard error and answered 500. The body is
// read only when the handler asks for it (a body over the limit raises BodyTooLarge, broken
// framing such as a malformed chunk MalformedBody); a body nobody read is drained (up to the body
// limit) before the next request, or the connection is closed. Answers get `X-Powered-By` and
// `date` when they have none; the answer to HEAD is the handler's answer without its body bytes,
// its content-length that of the whole body.
//
// Slow or idle clients are closed: a request head must arrive within `headTimeout` (an idle
// keep-alive connection gets `keepAliveTimeout` for the next head), each body read and each
// answer write within `ioTimeout`, and a body as a whole must keep the pace of `bodyPace`
// (http/body_pace.hpp). A body cut for its pace fails as one cut by the read time limit does.
// With a memory budget, a body is read only while it fits: a body whose content-length does not fit
// in what is left, or a chunked one when nothing is left, raises Busy before a byte of it is read;
// a chunked body that outgrows the budget stops being read and raises Busy
// (core/memory_budget.hpp); the rest is drained as for any body nobody read.
//
// Descriptors: the connections may take what the open-file limit (the soft RLIMIT_NOFILE, read
// at each accept) leaves once `reservedDescriptors` are kept for the rest of the relay
// (connectionRoom, http/connection_table.hpp). Past that room, and whenever accepting fails for
// lack of descriptors, connections that wait are closed to make room, the idle kept-alive ones
// first (the table's order); only when every connection is busy does the new one close, or, when
// accepting failed, does the server wait `acceptRetryDelay` and try again. With
// `maxConnectionsPerSource` (0: none), a connection from an address that already holds that many
// is closed at once, before anything is read. Both are logged, at most once every 10 s, with the
// count since the previous record. The listeners that share one `connections` table (none: each
// has its own) share the room.
//
// With a `stopFront`, the listener and every connection enrol in it: when the stop begins the
// listening socket closes, a connection waiting for its next request closes, and a request under
// way is served to its end, its answer carrying `connection: close` (see http/stop_front.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/memory_budget.hpp"
#include "core/network_list.hpp"
#include "http/body_pace.hpp"
#include "http/connection_table.hpp"
#include "http/request.hpp"
#include "http/stop_front.hpp"

namespace boost::asio {
class io_context;
}

namespace relay {

struct ServerOptions {
  // The IPv4 or IPv6 address to bind; "::" takes IPv4 clients too (IPV6_V6ONLY off).
  std::string address = "0.0.0.0";
  // The peers whose X-Forwarded-For names the client (http/client_address.hpp). Must outlive
  // the io_context; none: the header is never read.
  const NetworkList* trustedProxies = nullptr;
  std::chrono::milliseconds headTimeout{60'000};
  std::chrono::milliseconds keepAliveTimeout{75'000};
  std::chrono::milliseconds ioTimeout{60'000};
  std::chrono::milliseconds acceptRetryDelay{100};
  std::uint32_t maxHeadBytes = 32 * 1024;
  BodyPace bodyPace;
  std::size_t reservedDescriptors = 64;
  std::size_t maxConnectionsPerSource = 0;  // 0: no cap
  // Must outlive the io_context; none: the server keeps a table of its own.
  ConnectionTable* connections = nullptr;
  // Must outlive the io_context; none: the server runs until the io_context stops.
  StopFront* stopFront = nullptr;
  // Request bodies being read are charged to it, and given back when the handler takes the body.
  // Must outlive the io_context; none: bodies are counted nowhere.
  MemoryBudget* memory = nullptr;
};

// Why a listening socket could not be made, in one plain line: "Address already in use", "Port
// 70000 is outside 0 to 65535", "\"localhost\" is not an IP address".
class ListenFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Binds options.address:`port` (port 0 lets the system choose), then serves on `io`. Raises
// ListenFailure when the socket cannot be bound (a port outside 0..65535 included).
// Returns the port that the listening socket reports.
std::uint16_t startServer(boost::asio::io_context& io, std::int64_t port, Handler handler,
                          ServerOptions options = {});

// The value of the X-Powered-By header: this relay's name and version.
const char* serverSoftware();

}  // namespace relay
