// Writing an answer without holding the event loop for its whole size: the bytes go out in
// slices of at most `sliceBytes`. Each slice after the first is an asynchronous write whose
// completion queues behind the handlers already ready, so other connections are served between
// two slices of a large answer instead of waiting while the kernel takes megabytes in one call.
//
// The first slice is tried at once on the non-blocking socket: most answers fit in one slice and
// in the socket's send buffer, and then no timer is armed and nothing waits. What is left must
// be written within `timeout`, counted from the first wait. Gives the first error, or none.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

namespace relay {

// Large enough that an answer of a few kilobytes is one system call, small enough that one slice
// costs the loop a fraction of a millisecond.
inline constexpr std::size_t kAnswerSliceBytes = 256 * 1024;

template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> writeInSlices(
    Stream& stream, const Buffers& buffers, std::chrono::milliseconds timeout,
    std::size_t sliceBytes = kAnswerSliceBytes) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  beast::buffers_suffix<Buffers> rest(buffers);
  std::size_t left = asio::buffer_size(buffers);
  boost::system::error_code ec;
  const std::size_t sent = stream.socket().write_some(beast::buffers_prefix(sliceBytes, rest), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
  } else if (ec) {
    co_return ec;
  } else {
    rest.consume(sent);
    left -= sent;
  }
  if (left > 0) stream.expires_after(timeout);
  while (left > 0) {
    const auto slice = beast::buffers_prefix(sliceBytes, rest);
    auto [error, n] = co_await stream.async_write_some(slice, asio::as_tuple(asio::use_awaitable));
    if (error) co_return error;
    rest.consume(n);
    left -= n;
  }
  co_return ec;
}

}  // namespace relay
