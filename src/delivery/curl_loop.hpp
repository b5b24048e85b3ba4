// Drives libcurl's multi-socket interface from one Asio io_context: curl's sockets are watched
// with descriptors that never own them (released, not closed, when curl says it is done with a
// socket), curl's timer is a LazyTimer. Everything runs on the io_context's one thread; nothing
// here blocks.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace relay {

class CurlLoop {
 public:
  // Runs on the loop once the transfer has ended and its easy handle was removed from the multi
  // handle; the easy handle may then be cleaned up or reused.
  using Done = std::function<void(CURLcode)>;

  explicit CurlLoop(boost::asio::io_context& io);
  // Removes every transfer still running, without calling its Done: their connections close.
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Starts the transfer of `easy`, which the caller keeps owning and leaves alone until `done`
  // ran or this loop was destroyed. Must not be called from inside a curl callback. Returns
  // false, without calling `done`, when curl refuses the handle.
  bool start(CURL* easy, Done done);

  // Ends the transfer of `easy` without calling its `done`: its connection closes, and the
  // caller may clean the handle up. Must not be called from inside a curl callback.
  void stop(CURL* easy);

  // Transfers started and not yet ended.
  std::size_t running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace relay
