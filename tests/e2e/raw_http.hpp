// A raw HTTP/1.1 client for tests: exact bytes out over TCP to 127.0.0.1, answers parsed
// strictly enough to notice framing faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::e2e {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;  // in the order received, names as received, values without outer blanks
  std::string body;    // content-length framing honoured, chunked framing removed
  std::string raw;     // the exact bytes of the answer

  // The first value of `name` (letter case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

// One TCP connection to `destination`:port (an IPv4 or IPv6 address), from `source` (an address
// of this host of the same family; none: the one the system picks). Every wait is bounded by the
// timeout given; a connection that cannot be made, running out of time, or a connection that ends
// in the middle of an answer, raises std::runtime_error.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = 10s,
                         const char* source = nullptr, const char* destination = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; raises when the connection refuses them.
  void send(std::string_view bytes);
  // Sends what the peer takes; gives false when the peer closed or reset the connection first.
  bool trySend(std::string_view bytes);
  // Ends the sending side (the peer reads end of stream).
  void shutdownWrite();

  // Reads one answer. `toHead` marks the answer to a HEAD request, which has no body whatever its
  // content-length says. Without content-length or chunked framing the body runs to the close.
  HttpAnswer readAnswer(bool toHead = false);
  // Every byte that arrives until the peer closes the connection.
  std::string readUntilClose();
  // Waits for the peer to close (end of stream or reset) and gives true, or gives false when
  // bytes arrive instead or the time runs out. Bytes that arrive are kept for the next read.
  bool closedByPeer(std::chrono::milliseconds timeout = 10s);

  int fd() const { return fd_; }

 private:
  // Reads more bytes into pending_; gives false at end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::string take(std::size_t n);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// "<method> <target> HTTP/1.1", a Host header, `headers`, a content-length when there is a body
// or the method is POST, and the body.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view body = {}, const HeaderList& headers = {});

// Opens a connection, sends `request` and reads one answer.
HttpAnswer sendAndRead(std::uint16_t port, std::string_view request, bool toHead = false);
// Opens a connection, sends `request` and gives every byte until the relay closes it.
std::string sendAndReadUntilClose(std::uint16_t port, std::string_view request);

// The requests that most tests send, with the same bytes wherever they are used.
//
// The body of POST /addClient for the receiver http://<ip>:<port><endpoint>.
std::string registrationBody(std::string_view ip, std::string_view port, std::string_view endpoint,
                             std::string_view method = "http");
// The same for a receiver on 127.0.0.1.
std::string registrationBody(int port, std::string_view endpoint);
// POST /notify of {"title":<title>,"body":"b"} with a JSON content-type header.
std::string notifyRequest(std::string_view title = "t");
// POST `body` to `path`: `headers`, then a JSON content-type header; one answer read.
HttpAnswer postJson(std::uint16_t port, std::string_view path, std::string_view body,
                    HeaderList headers = {});

// Parses one complete answer from `raw`; raises std::runtime_error when it is not one.
HttpAnswer parseAnswer(std::string_view raw, bool toHead = false);

}  // namespace relay::e2e
