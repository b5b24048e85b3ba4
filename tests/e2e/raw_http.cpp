/*
 * Sends exact request bytes over a blocking TCP socket and reads HTTP/1.1 answers back, parsing
 * them strictly enough that framing faults raise std::runtime_error. RawConnection keeps the bytes
 * it has received in pending_. fill adds to that buffer under a deadline, and parseHead and
 * decodeChunked read from it without consuming anything. take then removes exactly the bytes of
 * one answer, so bytes that follow stay for the next read. parseAnswer applies the same head and
 * body rules to a buffer already in hand, and the free helpers build the request texts that tests
 * share.
 */
#include "e2e/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace relay::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Compares ASCII letters without regard to case, so "Content-Length" matches "content-length".
// Other bytes, non-ASCII ones included, must match exactly, and strings of different lengths never
// match.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only 'A' to 'Z' are folded, by adding 32 to reach the lower-case letter.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs from both ends; a value made of blanks alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what);
}

// The parsed head; `size` counts its bytes up to and including the blank line.
struct Head {
  HttpAnswer answer;
  std::size_t size = 0;
};

// Returns none while the blank line that ends the head has not arrived, so callers can retry after
// more bytes; a malformed head raises instead. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the blank
// line is found at 21 and size is 25, giving status 200, reason "OK" and one header A = "b". The
// body is not looked at here.
std::optional<Head> parseHead(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head head;
  head.size = end + 4;
  // Keeping the last header's line break makes every line in the loop below end in CRLF, so each
  // find there succeeds. With no headers, text holds only the status line and is empty once that
  // line is removed.
  std::string_view text = data.substr(0, end + 2);
  const std::size_t lineEnd = text.find("\r\n");
  const std::string_view statusLine = text.substr(0, lineEnd);
  text.remove_prefix(lineEnd + 2);
  const std::size_t sp1 = statusLine.find(' ');
  if (sp1 == std::string_view::npos || !statusLine.starts_with("HTTP/")) {
    throw failure("not a status line: " + std::string(statusLine));
  }
  head.answer.version = std::string(statusLine.substr(0, sp1));
  const std::string_view rest = statusLine.substr(sp1 + 1);
  // The status must be exactly three digits right after the first space: "200 OK" gives 200, while
  // "2000" or "20 x" leave ptr elsewhere and raise.
  const auto [ptr, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), head.answer.status);
  if (ec != std::errc() || ptr != rest.data() + 3) {
    throw failure("bad status code in: " + std::string(statusLine));
  }
  // The reason is optional: "HTTP/1.1 204" leaves it empty, and anything after the code other than
  // a space raises.
  if (rest.size() > 3) {
    if (rest[3] != ' ') throw failure("bad status line: " + std::string(statusLine));
    head.answer.reason = std::string(rest.substr(4));
  }
  while (!text.empty()) {
    const std::size_t e = text.find("\r\n");
    const std::string_view line = text.substr(0, e);
    text.remove_prefix(e + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon, or with an empty name, raises. Values are trimmed, names keep their
    // case, and repeated names are all kept in order.
    if (colon == std::string_view::npos || colon == 0) {
      throw failure("bad header line: " + std::string(line));
    }
    head.answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

// Answers to HEAD, 1xx answers, 204 and 304 carry no body whatever their headers say, so no body
// is read for them.
bool hasBody(const HttpAnswer& a, bool toHead) {
  return !toHead && a.status >= 200 && a.status != 204 && a.status != 304;
}

// Two content-length headers raise even when they agree. The value must be decimal digits only, so
// an empty value or "5 x" raises; none means the header is absent.
std::optional<std::size_t> contentLength(const HttpAnswer& a) {
  if (a.headerCount("content-length") > 1) throw failure("more than one content-length");
  const auto value = a.header("content-length");
  if (!value) return std::nullopt;
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || ptr != value->data() + value->size()) {
    throw failure("bad content-length: " + *value);
  }
  return n;
}

// Only a value equal to "chunked", in any case, counts; any other transfer-encoding falls through
// to content-length or read-to-close framing.
bool isChunked(const HttpAnswer& a) {
  const auto te = a.header("transfer-encoding");
  return te && equalsNoCase(*te, "chunked");
}

// Decodes a chunked body at the start of `data`; gives the bytes used, or none when incomplete.
std::optional<std::size_t> decodeChunked(std::string_view data, std::string& body) {
  // For "5\r\nhello\r\n0\r\n\r\n", the size line gives 5, the chunk ends at 10, the last-chunk
  // line at 13 and the blank line at 15. So 15 is returned and body is "hello".
  std::size_t pos = 0;
  // The body is rebuilt from the first chunk on each call, because readAnswer calls again over the
  // whole chunked region every time more bytes arrive.
  body.clear();
  for (;;) {
    const std::size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const std::string_view sizeText = data.substr(pos, lineEnd - pos);
    const auto [ptr, ec] =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // Sizes are hexadecimal. Anything after the digits must start a ';' extension, which is
    // ignored, and an empty size line raises.
    if (ec != std::errc() || (ptr != sizeText.data() + sizeText.size() && *ptr != ';')) {
      throw failure("bad chunk size: " + std::string(sizeText));
    }
    pos = lineEnd + 2;
    if (size == 0) {
      // Trailer fields, then a blank line.
      for (;;) {
        const std::size_t e = data.find("\r\n", pos);
        if (e == std::string_view::npos) return std::nullopt;
        // Trailer lines are skipped unread; only the blank line ends the body.
        const bool blank = e == pos;
        pos = e + 2;
        if (blank) return pos;
      }
    }
    // The chunk's data and its CRLF must both be present before anything is appended; otherwise
    // none is returned and the caller refills.
    if (data.size() < pos + size + 2) return std::nullopt;
    body.append(data.substr(pos, size));
    if (data.substr(pos + size, 2) != "\r\n") throw failure("chunk without its line break");
    pos += size + 2;
  }
}

}  // namespace

// Returns the first matching header's value; later duplicates show only through headerCount.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpAnswer::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) count += equalsNoCase(n, name) ? 1 : 0;
  return count;
}

namespace {

// The socket address of `text` (an IPv4 or IPv6 address) and `port`; its length, 0 when `text` is
// not an address.
socklen_t socketAddress(const char* text, std::uint16_t port, sockaddr_storage& out) {
  // out is zeroed first, so fields not set here, such as sin6_flowinfo and sin6_scope_id, are
  // zero. IPv4 text is tried before IPv6, so "::1" falls to the second branch. Host names such as
  // "localhost" are not resolved and give 0.
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace

// The socket family follows the destination's address. source is bound with port 0 so the system
// picks the port, and an address of the other family fails the bind and raises.
RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout,
                             const char* source, const char* destination)
    : timeout_(timeout) {
  sockaddr_storage to{};
  const socklen_t toLength = socketAddress(destination, port, to);
  if (toLength == 0) throw failure(std::string("not an address: ") + destination);
  fd_ = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw failure(std::string("socket: ") + std::strerror(errno));
  if (source != nullptr) {
    sockaddr_storage from{};
    const socklen_t fromLength = socketAddress(source, 0, from);
    // Each failure closes fd_ before raising, since a constructor that throws never runs the
    // destructor.
    if (fromLength == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), fromLength) != 0) {
      // errno is saved because close may change it before the message is built.
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw failure(std::string("bind to ") + source + ": " + std::strerror(e));
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), toLength) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw failure(std::string("connect to ") + destination + " port " + std::to_string(port) +
                  ": " + std::strerror(e));
  }
  // TCP_NODELAY sends each small write at once rather than holding it back to join later ones.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The timeout becomes seconds and microseconds: 2500 ms gives 2 s and 500000 µs. SO_SNDTIMEO
  // bounds only sends; reads are bounded by the deadline in fill.
  const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error rather than a SIGPIPE that would end the test process. A send timeout raises, and
// any other error returns false with errno left for send to report.
bool RawConnection::trySend(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw failure("send: timed out");
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::send(std::string_view bytes) {
  if (!trySend(bytes)) throw failure(std::string("send: ") + std::strerror(errno));
}

void RawConnection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Appends at most one recv's worth (64 KiB) per call and returns, so callers re-parse after each
// piece. A reset counts as end of stream, like a clean close.
bool RawConnection::fill(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // left is truncated to whole milliseconds, so less than 1 ms left already counts as timed out.
    if (left.count() <= 0) throw failure("timed out waiting for the relay");
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check above, which raises.
    if (r == 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return false;
      throw failure(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Removes the first n bytes of pending_ and leaves any later bytes, such as a pipelined next
// answer, for the next read.
std::string RawConnection::take(std::size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// One deadline covers head and body together. Chunked framing is checked before content-length,
// and an answer with neither runs to the close. Only the bytes of this answer are taken, and raw
// holds exactly those bytes.
HttpAnswer RawConnection::readAnswer(bool toHead) {
  const auto deadline = Clock::now() + timeout_;
  std::optional<Head> head;
  while (!(head = parseHead(pending_))) {
    if (!fill(deadline)) {
      throw failure("connection closed before a whole answer head; got: " + pending_);
    }
  }
  HttpAnswer answer = std::move(head->answer);
  std::size_t total = head->size;
  if (hasBody(answer, toHead)) {
    if (isChunked(answer)) {
      std::optional<std::size_t> used;
      // The view is made anew on each pass because fill appends to pending_, which may move its
      // buffer.
      while (!(used = decodeChunked(std::string_view(pending_).substr(total), answer.body))) {
        if (!fill(deadline)) throw failure("connection closed inside a chunked body");
      }
      total += *used;
    } else if (const auto length = contentLength(answer)) {
      while (pending_.size() < total + *length) {
        if (!fill(deadline)) throw failure("connection closed before content-length bytes");
      }
      answer.body = pending_.substr(total, *length);
      total += *length;
    } else {
      // Reads until the peer closes; the deadline raises if it never does.
      while (fill(deadline)) {
      }
      answer.body = pending_.substr(total);
      total = pending_.size();
    }
  }
  answer.raw = take(total);
  return answer;
}

std::string RawConnection::readUntilClose() {
  const auto deadline = Clock::now() + timeout_;
  while (fill(deadline)) {
  }
  return take(pending_.size());
}

// Bytes already buffered mean the peer sent data, so this returns false without waiting. A timeout
// inside fill is caught and gives false, and bytes that arrive stay in pending_.
bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  try {
    return !fill(Clock::now() + timeout);
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        const HeaderList& headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers)
    text.append(name).append(": ").append(value).append("\r\n");
  if (!body.empty() || equalsNoCase(method, "POST")) {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

// Each call opens a new connection with the default 10 s timeout, which closes when c goes out of
// scope after the answer is read.
HttpAnswer sendAndRead(std::uint16_t port, std::string_view request, bool toHead) {
  RawConnection c(port);
  c.send(request);
  return c.readAnswer(toHead);
}

std::string sendAndReadUntilClose(std::uint16_t port, std::string_view request) {
  RawConnection c(port);
  c.send(request);
  return c.readUntilClose();
}

std::string registrationBody(std::string_view ip, std::string_view port, std::string_view endpoint,
                             std::string_view method) {
  return R"({"ip":")" + std::string(ip) + R"(","port":")" + std::string(port) + R"(","method":")" +
         std::string(method) + R"(","endpoint":")" + std::string(endpoint) + R"("})";
}

std::string registrationBody(int port, std::string_view endpoint) {
  return registrationBody("127.0.0.1", std::to_string(port), endpoint);
}

std::string notifyRequest(std::string_view title) {
  return requestText("POST", "/notify", R"({"title":")" + std::string(title) + R"(","body":"b"})",
                     {{"Content-Type", "application/json"}});
}

// headers is taken by value so the content-type can be appended after the caller's headers without
// changing the caller's list.
HttpAnswer postJson(std::uint16_t port, std::string_view path, std::string_view body,
                    HeaderList headers) {
  headers.emplace_back("content-type", "application/json");
  return sendAndRead(port, requestText("POST", path, body, headers));
}

// Applies readAnswer's framing to bytes already in hand: where readAnswer would wait for more,
// this raises. Bytes after the answer are ignored and left out of raw.
HttpAnswer parseAnswer(std::string_view raw, bool toHead) {
  std::optional<Head> head = parseHead(raw);
  if (!head) throw failure("no whole answer head");
  HttpAnswer answer = std::move(head->answer);
  std::size_t total = head->size;
  if (hasBody(answer, toHead)) {
    if (isChunked(answer)) {
      const auto used = decodeChunked(raw.substr(total), answer.body);
      if (!used) throw failure("incomplete chunked body");
      total += *used;
    } else if (const auto length = contentLength(answer)) {
      if (raw.size() < total + *length) throw failure("body shorter than content-length");
      answer.body = std::string(raw.substr(total, *length));
      total += *length;
    } else {
      answer.body = std::string(raw.substr(total));
      total = raw.size();
    }
  }
  answer.raw = std::string(raw.substr(0, total));
  return answer;
}

}  // namespace relay::e2e
