// One connection's bytes in memory, without a socket: what the client sends is given whole at
// construction, what the server writes is kept. For serving a connection in process, many times
// over, without a system call (fuzz targets, tests).
//
// Reads hand out the input in order, at most `pieceBytes` per read (0: as much as the buffers
// take), then report boost::asio::error::eof: the client has ended its side, so a session never
// waits for bytes that cannot come. Writes take every byte at once. Every asynchronous operation
// completes through the stream's executor, never inside the call that starts it. After
// `shutdown` of the sending side (or both) or `close`, writes fail with broken_pipe; after
// `close`, reads fail with bad_descriptor.
//
// Besides AsyncReadStream and AsyncWriteStream, it offers the members of beast::basic_stream and
// of its socket that the server's session calls (`socket()` is the stream itself): the time
// limits and `cancel` do nothing, as no operation ever waits; `write_some` writes at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace relay {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `input` must outlive the stream. What the server writes goes into `storage`, emptied first:
  // a string that `takeWritten` gave back from an earlier stream serves again without growing.
  MemoryStream(executor_type executor, std::string_view input, std::size_t pieceBytes = 0,
               std::string storage = {})
      : executor_(std::move(executor)),
        input_(input),
        pieceBytes_(pieceBytes),
        written_(std::move(storage)) {
    written_.clear();
  }

  executor_type get_executor() const noexcept { return executor_; }

  // Every byte the server wrote, in order.
  const std::string& written() const { return written_; }
  // Hands over what the server wrote; the stream keeps nothing.
  std::string takeWritten() { return std::move(written_); }
  // Whether the server closed the stream.
  bool closed() const { return closed_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (input_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    std::string_view piece = input_;
    if (pieceBytes_ != 0 && piece.size() > pieceBytes_) piece = piece.substr(0, pieceBytes_);
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(piece));
    input_.remove_prefix(n);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    if (sendingEnded_) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer buffer(*it);
      written_.append(static_cast<const char*>(buffer.data()), buffer.size());
      n += buffer.size();
    }
    return n;
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& into) {
          boost::system::error_code ec;
          const std::size_t n = read_some(into, ec);
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& from) {
          boost::system::error_code ec;
          const std::size_t n = write_some(from, ec);
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  // What the session calls on beast::basic_stream and its socket.
  MemoryStream& socket() { return *this; }
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}
  void cancel() {}
  void non_blocking(bool, boost::system::error_code& ec) { ec = {}; }
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    ec = {};
    if (what != boost::asio::socket_base::shutdown_receive) sendingEnded_ = true;
  }
  void close(boost::system::error_code& ec) {
    ec = {};
    closed_ = true;
    sendingEnded_ = true;
  }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(executor_, boost::asio::append(std::move(handler), ec, n));
  }

  executor_type executor_;
  std::string_view input_;
  std::size_t pieceBytes_;
  std::string written_;
  bool sendingEnded_ = false;
  bool closed_ = false;
};

}  // namespace relay
