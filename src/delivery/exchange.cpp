#include "delivery/exchange.hpp"

#include "delivery/no_answer.hpp"

#include <stdexcept>
#include <system_error>

namespace relay {
namespace {

// Far above any sane answer head; curl has its own, larger bound too.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

bool isSocketLevel(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

bool isHttpLevel(CURLcode code) {
  switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // e.g. an HTTP/0.9 answer
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WRITE_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string transferFailureText(CURLcode code, long osErrno, std::string_view curlMessage,
                                std::string_view uri) {
  std::string message = curlMessage.empty() ? curl_easy_strerror(code) : std::string(curlMessage);
  if (isSocketLevel(code)) {
    if (osErrno != 0) {
      return socketFailureText(
          std::error_code(static_cast<int>(osErrno), std::generic_category()).message(), uri);
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
      return socketFailureText(message, uri);
    }
  }
  if (isHttpLevel(code)) return httpFailureText(message, uri);
  return message;
}

Exchange::Exchange(const ExchangeRequest& request, const DeliverySettings& settings,
                   EasyHandlePool& pool)
    : easy_(pool.take(request.maxBodyBytes)),
      method_(request.method),
      requestHeaders_(request.hostHeader, request.method, request.body.size(),
                      request.signature ? &*request.signature : nullptr),
      memory_(request.memory) {
  if (!easy_->setUp()) {
    setShared(settings);
    easy_->markSetUp();
  }
  easy_->chargeBodyTo(request.memory);
  setTransfer(request, settings);
  if (request.receiverNetworks != nullptr) {
    guard_ = std::make_unique<ConnectGuard>(*request.receiverNetworks);
    if (!guard_->install(easy_->get())) throw std::runtime_error("Cannot set the connect guard");
  }
  easy_->setHeaderList(requestHeaders_.list());
  setMethod(request);
}

// One fresh connection, HTTP/1.1, no redirect followed, no signal; the head reader; the trust
// store. The proxy list is always set, empty or not (an empty list exempts no host): curl reads
// its proxy variables from the environment for one left unset.
void Exchange::setShared(const DeliverySettings& settings) {
  EasyHandle& easy = *easy_;
  easy.set(CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
  // Redirects are followed hop by hop by the delivery (each hop a new exchange, its URL checked
  // first), never by curl; should that change, curl too would follow only to http and https.
  easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "redirect protocols");
  easy.set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}, "HTTP version");
  easy.set(CURLOPT_FOLLOWLOCATION, 0L, "redirects");
  easy.set(CURLOPT_FRESH_CONNECT, 1L, "fresh connection");
  easy.set(CURLOPT_FORBID_REUSE, 1L, "no reuse");
  easy.set(CURLOPT_DNS_CACHE_TIMEOUT, 0L, "DNS cache");
  easy.set(CURLOPT_NOSIGNAL, 1L, "no signals");
  // Ending a transfer that is still resolving must not wait for the resolver thread: that
  // would block the loop.
  easy.set(CURLOPT_QUICK_EXIT, 1L, "quick exit");
  easy.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "proxy heads");
  // Turns gzip decoding on; the header itself goes out in lower case from the header list,
  // which replaces curl's capitalised one.
  easy.set(CURLOPT_ACCEPT_ENCODING, "gzip", "accept-encoding");
  easy.set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader, "head reader");
  easy.set(CURLOPT_NOPROXY, settings.noProxy.c_str(), "no-proxy list");
  if (!settings.caFile.empty()) {
    easy.set(CURLOPT_CAINFO, settings.caFile.c_str(), "CA file");
    easy.set(CURLOPT_PROXY_CAINFO, settings.caFile.c_str(), "proxy CA file");
  }
  if (!settings.caDir.empty()) {
    easy.set(CURLOPT_CAPATH, settings.caDir.c_str(), "CA directory");
    easy.set(CURLOPT_PROXY_CAPATH, settings.caDir.c_str(), "proxy CA directory");
  }
}

// The URL, its proxy (on every handle, empty or not: an empty proxy means none, and curl reads
// its proxy variables for one left unset; the client's settings hold the texts), the time limit,
// and the readers of this exchange: a redirect's body is read to its end and dropped.
void Exchange::setTransfer(const ExchangeRequest& request, const DeliverySettings& settings) {
  EasyHandle& easy = *easy_;
  easy.set(CURLOPT_URL, request.url->c_str(), "URL");
  easy.setProxy(settings.proxyFor(*request.url));
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()), "time-out");
  easy.set(CURLOPT_HEADERDATA, this, "head reader");
  easy.dropBodyWhen([this] { return redirectAnswer(); });
}

void Exchange::setMethod(const ExchangeRequest& request) {
  if (request.method == HopMethod::post) {
    // The body makes the request a POST (curl: CURLOPT_POSTFIELDS implies CURLOPT_POST), after a
    // GET on the same handle too.
    easy_->set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()),
               "body size");
    // Not copied: the delivery holds the text for as long as its exchanges.
    easy_->set(CURLOPT_POSTFIELDS, request.body.data(), "body");
  } else {
    easy_->set(CURLOPT_HTTPGET, 1L, "GET");
  }
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Exchange*>(userp);
  std::size_t length = size * count;
  self->headers_.addLine(std::string_view(data, length));
  if (self->headers_.headBytes() > kMaxHeadBytes) {
    self->overflow_ = "Answer head exceeds " + std::to_string(kMaxHeadBytes) + " bytes";
    return 0;
  }
  return length;
}

bool Exchange::connectedFrom(std::string_view address, long port, long peerPort) const {
  long localPort = 0;
  long primaryPort = 0;
  char* localIp = nullptr;
  CURL* easy = easy_->get();
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primaryPort) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &localIp) != CURLE_OK || !localIp) {
    return false;
  }
  return localPort == port && primaryPort == peerPort && address == localIp;
}

bool Exchange::redirectAnswer() const {
  return isRedirect(method_, easy_->status());
}

std::variant<ExchangeAnswer, DeliveryFailure> Exchange::finish(CURLcode code, std::string_view uri,
                                                               EasyHandlePool& pool) {
  if (code != CURLE_OK) {
    // A handle whose transfer failed is never used again (easy_handle_pool.hpp): it goes with
    // the exchange.
    EasyHandle& easy = *easy_;
    if (code == CURLE_WRITE_ERROR && easy.bodyOverBudget()) {
      return DeliveryFailure{httpFailureText(
          "Answer body exceeds what is left of the memory budget: " + memory_->refusalReason(),
          uri)};
    }
    if (code == CURLE_WRITE_ERROR && easy.bodyOverflowed()) {
      return DeliveryFailure{httpFailureText(
          "Answer body exceeds " + std::to_string(easy.maxBodyBytes()) + " bytes", uri)};
    }
    if (code == CURLE_WRITE_ERROR && !overflow_.empty()) {
      return DeliveryFailure{httpFailureText(overflow_, uri)};
    }
    if (guard_) {
      if (std::string refusal = guard_->refusal(); !refusal.empty()) {
        return DeliveryFailure{socketFailureText(refusal, uri)};
      }
    }
    long osErrno = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
    return DeliveryFailure{transferFailureText(code, osErrno, easy.errorText(), uri),
                           noAnswerOf(code)};
  }
  ExchangeAnswer out;
  out.answer.status = easy_->status();
  out.answer.headers = headers_.take();
  out.answer.body = easy_->takeBody();
  out.answer.bodyCharge = std::make_shared<const MemoryCharge>(easy_->takeBodyCharge());
  if (isRedirect(method_, out.answer.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy_->get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      out.location = location;
    }
  }
  pool.giveBack(std::move(easy_), code);
  return out;
}

}  // namespace relay
