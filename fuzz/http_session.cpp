// Raw bytes as one connection to the real front: the session (request heads, intake, bodies,
// keep-alive, several requests in a row, the answers), the relay's handler as main wires it (its
// three routes, request counting, the request log), with a registry in memory that is new for every
// input and a stand-in for the outgoing deliveries.
//
// Every input is served by `serveStream` over a MemoryStream: the same session code as a TCP
// connection's, with loopback connection information, and no system call. An input whose first
// byte is below 0x20 (no request starts with one) is handed to the session in pieces of that
// byte's value squared (1 to 961 bytes, 0: whole), so framing across reads is fuzzed too; the
// byte itself is not sent. Once the input is all read the stream reports its end, so a session
// that waits for more ends at once.
//
// Checks, besides the sanitizers: the session ends and closes the stream; what it wrote is a row
// of HTTP/1.x answers, each with a status the front gives to a client and a complete body (a 500
// only for a request body cut short: with deliveries that always end, nothing else a client
// sends may fail inside the relay), and nothing follows an answer that closes the connection;
// the fan-out's shared state is idle again.
//
// One event loop and one wired relay serve every input. The registry is new for each input
// (the relay is wired again after an input that changed it), so an input gives the same answers
// whatever ran before it. The relay's console output goes to a sink that drops it, without a system
// call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/output_sink.hpp"
#include "delivery/delivery_outcome.hpp"
#include "fanout/fanout_limits.hpp"
#include "registry/receiver_store.hpp"
#include "routes/notify_route.hpp"
#include "routes/relay_routes.hpp"
#include "support/http/memory_stream.hpp"
#include "support/http/serve_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http_session: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Every delivery ends at once: receivers whose URL holds "fail" cannot be reached, the others
// answer 200 with the payload they got.
asio::awaitable<relay::DeliveryOutcome> deliverAtOnce(std::string url, std::string payload) {
  if (url.find("fail") != std::string::npos) {
    co_return relay::DeliveryFailure{relay::socketFailureText("Connection refused", url)};
  }
  relay::DeliveryAnswer answer;
  answer.status = 200;
  answer.headers["content-type"] = "application/json";
  answer.body = std::move(payload);
  co_return answer;
}

// The relay's handler, wired by the function main wires it with.
struct Relay {
  relay::ReceiverStore store{10};
  relay::FanoutShared fanouts;
  relay::Router router;
  relay::Handler handler = relay::relayHandler(router, store, deliverAtOnce, fanouts);

  bool idle() const {
    return fanouts.underWay.size() == 0 && fanouts.answers.available() == fanouts.answers.total();
  }
};

bool givenToClients(unsigned status, std::string_view body) {
  switch (status) {
    case 100:  // interim, before a body the client waits to send
    case 200:
    case 400:
    case 404:
    case 413:
    case 422:
      return true;
    case 500:
      // A body that ends before its length (the client ended its side) is answered so.
      return body.find("The request body could not be read") != std::string_view::npos;
    default:
      return false;
  }
}

// An answer's status, its body and whether it keeps the connection, read without storing its
// fields: the check costs the fuzzer little beside the session it checks.
class AnswerReader : public http::basic_parser<false> {
 public:
  explicit AnswerReader(std::string& body) : body_(body) { body_.clear(); }

  unsigned status() const { return status_; }
  std::string_view body() const { return body_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::beast::error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::beast::error_code&) override {}
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view piece, boost::beast::error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                 boost::beast::error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string& body_;
  unsigned status_ = 0;
};

// `body` holds each answer's body in turn (kept between inputs, so that it allocates once).
void checkAnswers(std::string_view bytes, std::string& body) {
  const std::string_view all = bytes;
  while (!bytes.empty()) {
    AnswerReader parser(body);
    parser.eager(false);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) fail("an answer head is cut or malformed", all);
    bytes.remove_prefix(used);
    // The answer to a HEAD request has the head alone; no body of the relay starts "HTTP/1.".
    if (!parser.is_done() && !bytes.empty() && !bytes.starts_with("HTTP/1.")) {
      parser.eager(true);
      used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec || !parser.is_done()) fail("an answer body is cut or without a length", all);
      bytes.remove_prefix(used);
    }
    if (!givenToClients(parser.status(), parser.body())) {
      fail("an answer with a wrong status", all);
    }
    if (!parser.keep_alive() && !bytes.empty()) {
      fail("bytes after an answer that closes the connection", all);
    }
  }
}

void dropRecord(const relay::LogRecord& record) {
  (void)relay::consoleText(record, "");
}

struct Harness {
  asio::io_context io{1};
  std::unique_ptr<Relay> relay = std::make_unique<Relay>();
  std::string written;  // what the session wrote, kept between inputs so that it allocates once
  std::string answerBody;

  Harness() {
    relay::setRootThreshold(relay::kInfo);
    relay::setRootListener(dropRecord);
    relay::setOutputSink([](relay::OutputStream, std::string_view) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t pieceBytes = 0;
  if (!input.empty() && static_cast<unsigned char>(input.front()) < 0x20) {
    pieceBytes = static_cast<std::size_t>(input.front()) * static_cast<std::size_t>(input.front());
    input.remove_prefix(1);
  }
  if (harness->relay->store.size() != 0) harness->relay = std::make_unique<Relay>();

  relay::MemoryStream stream(harness->io.get_executor(), input, pieceBytes,
                             std::move(harness->written));
  bool ended = false;
  asio::co_spawn(harness->io,
                 relay::serveStream(stream, {"127.0.0.1", 40000, 9990}, harness->relay->handler),
                 [&ended](std::exception_ptr failure) {
                   if (failure) fail("the session failed", relay::failureText(failure));
                   ended = true;
                 });
  harness->io.restart();
  harness->io.run();
  if (!ended) fail("the session waits for something that never comes");
  if (!stream.closed()) fail("the session ended without closing the stream");
  harness->written = stream.takeWritten();
  checkAnswers(harness->written, harness->answerBody);
  if (!harness->relay->idle()) fail("the fan-out's shared state is not idle after the session");
  return 0;
}

// AddressSanitizer hands memory that left its quarantine back to the system every 5 seconds by
// default, and the next inputs fault those pages in again. Kept, the memory serves again; the
// checks are the same.
extern "C" const char* __asan_default_options() {
  return "allocator_release_to_os_interval_ms=-1";
}
