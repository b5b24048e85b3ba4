// Serving one connection that is already open, without a listening socket: the same session as
// the server's (request heads, intake, bodies, keep-alive, time limits, answers), over one end of
// a local stream socket pair (`boost::asio::local::connect_pair`).
//
// `serveStream` serves requests on `socket` until the peer ends its side, a time limit runs out
// or an answer closes the connection; then it shuts the socket down and closes it. Every request
// carries `connection` as its connection information (the addresses a TCP connection would
// give). Meant for tests and fuzz targets that drive the whole front in process: the bytes that
// come back are those a TCP client would read.
//
// The overload on a MemoryStream (support/http/memory_stream.hpp) serves the same session over
// bytes in memory, without a system call; `stream` must outlive the coroutine, and its input ends
// the connection once it is all read (no time limit ever waits).
//
// A testing library (relay_http_testing) that the programs do not link: it compiles the server's
// session (http/session.hpp) for these two streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "http/request.hpp"
#include "http/server.hpp"

namespace relay {

class MemoryStream;

boost::asio::awaitable<void> serveStream(boost::asio::local::stream_protocol::socket socket,
                                         ConnectionInfo connection, Handler handler,
                                         ServerOptions options = {});

boost::asio::awaitable<void> serveStream(MemoryStream& stream, ConnectionInfo connection,
                                         Handler handler, ServerOptions options = {});

}  // namespace relay
