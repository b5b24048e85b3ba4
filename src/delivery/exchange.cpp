#include "delivery/exchange.hpp"

#include "delivery/no_answer.hpp"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace relay {
namespace {

// Far above any sane answer head; curl has its own, larger bound too.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// The request's header lines for curl, in the order they go out; a signed POST's three follow
// the five of every POST. An empty "Name:" entry removes
// curl's own header. The empty Host entry must come before the lower-case one, or curl sends
// that one as "Host:".
std::vector<std::string> headerLines(const ExchangeRequest& request) {
  std::vector<std::string> lines = {"Host:", "host: " + request.hostHeader};
  if (request.method == HopMethod::post) {
    lines.push_back("content-type: application/json");
    lines.push_back("content-length: " + std::to_string(request.body.size()));
  }
  lines.push_back("accept-encoding: gzip");
  lines.push_back("user-agent: notification-relay/" RELAY_VERSION);
  if (request.signature) {
    lines.push_back("webhook-id: " + request.signature->id);
    lines.push_back("webhook-timestamp: " + request.signature->timestamp);
    lines.push_back("webhook-signature: " + request.signature->signature);
  }
  lines.push_back("Accept:");
  lines.push_back("Expect:");
  return lines;
}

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

Exchange::Exchange(const ExchangeRequest& request, const DeliverySettings& settings)
    : easy_(request.maxBodyBytes),
      method_(request.method),
      memoryReason_(request.memory != nullptr ? request.memory->refusalReason() : "") {
  easy_.chargeBodyTo(request.memory);
  setTransfer(request);
  setReaders();
  setProxyAndTrust(request.url, settings);
  if (request.receiverNetworks != nullptr) {
    guard_ = std::make_unique<ConnectGuard>(*request.receiverNetworks);
    if (!guard_->install(easy_.get())) throw std::runtime_error("Cannot set the connect guard");
  }
  easy_.setHeaders(headerLines(request));
  setMethod(request);
}

// One fresh connection, HTTP/1.1, no redirect followed, no signal, within the time limit.
void Exchange::setTransfer(const ExchangeRequest& request) {
  easy_.set(CURLOPT_URL, request.url.c_str(), "URL");
  easy_.set(CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
  // Redirects are followed hop by hop by the delivery (each hop a new exchange, its URL checked
  // first), never by curl; should that change, curl too would follow only to http and https.
  easy_.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "redirect protocols");
  easy_.set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}, "HTTP version");
  easy_.set(CURLOPT_FOLLOWLOCATION, 0L, "redirects");
  easy_.set(CURLOPT_FRESH_CONNECT, 1L, "fresh connection");
  easy_.set(CURLOPT_FORBID_REUSE, 1L, "no reuse");
  easy_.set(CURLOPT_DNS_CACHE_TIMEOUT, 0L, "DNS cache");
  easy_.set(CURLOPT_NOSIGNAL, 1L, "no signals");
  // Ending a transfer that is still resolving must not wait for the resolver thread: that
  // would block the loop.
  easy_.set(CURLOPT_QUICK_EXIT, 1L, "quick exit");
  easy_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()), "time-out");
}

// The head reader, and the body reader's rule that a redirect's body is read to its end and
// dropped.
void Exchange::setReaders() {
  easy_.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "proxy heads");
  // Turns gzip decoding on; the header itself goes out in lower case from the header list,
  // which replaces curl's capitalised one.
  easy_.set(CURLOPT_ACCEPT_ENCODING, "gzip", "accept-encoding");
  easy_.set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader, "head reader");
  easy_.set(CURLOPT_HEADERDATA, this, "head reader");
  easy_.dropBodyWhen([this] { return redirectAnswer(); });
}

// Both always set, empty or not (an empty proxy means none, an empty list exempts no host):
// curl reads its proxy variables from the environment for either one left unset.
void Exchange::setProxyAndTrust(const std::string& url, const DeliverySettings& settings) {
  easy_.set(CURLOPT_PROXY, settings.proxyFor(url).c_str(), "proxy");
  easy_.set(CURLOPT_NOPROXY, settings.noProxy.c_str(), "no-proxy list");
  if (!settings.caFile.empty()) {
    easy_.set(CURLOPT_CAINFO, settings.caFile.c_str(), "CA file");
    easy_.set(CURLOPT_PROXY_CAINFO, settings.caFile.c_str(), "proxy CA file");
  }
  if (!settings.caDir.empty()) {
    easy_.set(CURLOPT_CAPATH, settings.caDir.c_str(), "CA directory");
    easy_.set(CURLOPT_PROXY_CAPATH, settings.caDir.c_str(), "proxy CA directory");
  }
}

void Exchange::setMethod(const ExchangeRequest& request) {
  if (request.method == HopMethod::post) {
    easy_.set(CURLOPT_POST, 1L, "POST");
    easy_.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()),
              "body size");
    // Not copied: the delivery holds the text for as long as its exchanges.
    easy_.set(CURLOPT_POSTFIELDS, request.body.data(), "body");
  } else {
    easy_.set(CURLOPT_HTTPGET, 1L, "GET");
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
  CURL* easy = easy_.get();
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primaryPort) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &localIp) != CURLE_OK || !localIp) {
    return false;
  }
  return localPort == port && primaryPort == peerPort && address == localIp;
}

bool Exchange::redirectAnswer() const {
  return isRedirect(method_, easy_.status());
}

std::variant<ExchangeAnswer, DeliveryFailure> Exchange::finish(CURLcode code,
                                                               std::string_view uri) {
  if (code != CURLE_OK) {
    if (code == CURLE_WRITE_ERROR && easy_.bodyOverBudget()) {
      return DeliveryFailure{httpFailureText(
          "Answer body exceeds what is left of the memory budget: " + memoryReason_, uri)};
    }
    if (code == CURLE_WRITE_ERROR && easy_.bodyOverflowed()) {
      return DeliveryFailure{httpFailureText(
          "Answer body exceeds " + std::to_string(easy_.maxBodyBytes()) + " bytes", uri)};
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
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
    return DeliveryFailure{transferFailureText(code, osErrno, easy_.errorText(), uri),
                           noAnswerOf(code)};
  }
  ExchangeAnswer out;
  out.answer.status = easy_.status();
  out.answer.headers = headers_.take();
  out.answer.body = easy_.takeBody();
  out.answer.bodyCharge = std::make_shared<const MemoryCharge>(easy_.takeBodyCharge());
  if (isRedirect(method_, out.answer.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      out.location = location;
    }
  }
  return out;
}

}  // namespace relay
