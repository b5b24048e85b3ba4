#include "support/http/serve_stream.hpp"

#include <boost/beast/core/basic_stream.hpp>

#include "http/session.hpp"
#include "support/http/memory_stream.hpp"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;

template class serving::Session<beast::basic_stream<asio::local::stream_protocol>>;
template class serving::Session<MemoryStream&>;

asio::awaitable<void> serveStream(asio::local::stream_protocol::socket socket,
                                  ConnectionInfo connection, Handler handler,
                                  ServerOptions options) {
  serving::Session<beast::basic_stream<asio::local::stream_protocol>> session(
      std::move(socket), handler, options, std::move(connection));
  co_await session.run();
}

asio::awaitable<void> serveStream(MemoryStream& stream, ConnectionInfo connection, Handler handler,
                                  ServerOptions options) {
  serving::Session<MemoryStream&> session(stream, handler, options, std::move(connection));
  co_await session.run();
}

}  // namespace relay
