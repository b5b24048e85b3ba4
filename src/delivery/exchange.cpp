#include "delivery/exchange.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace relay {
namespace {

// Far above any sane answer head; curl has its own, larger bound too.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

void setOpt(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("Cannot set ") + what + ": " + curl_easy_strerror(rc));
  }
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
    : easy_(curl_easy_init()), method_(request.method), maxBodyBytes_(request.maxBodyBytes) {
  if (!easy_) throw std::runtime_error("Cannot create a curl handle");
  try {
    setOpt(curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_.data()), "error buffer");
    setOpt(curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str()), "URL");
    setOpt(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    setOpt(curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}),
           "HTTP version");
    setOpt(curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
    setOpt(curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L), "fresh connection");
    setOpt(curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L), "no reuse");
    setOpt(curl_easy_setopt(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 0L), "DNS cache");
    setOpt(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L), "no signals");
    // Ending a transfer that is still resolving must not wait for the resolver thread: that
    // would block the loop.
    setOpt(curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L), "quick exit");
    setOpt(curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
           "time-out");
    setOpt(curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L), "proxy heads");
    // Turns gzip decoding on; the header itself goes out in lower case from the list below,
    // which replaces curl's capitalised one.
    setOpt(curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip"), "accept-encoding");
    setOpt(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader), "head reader");
    setOpt(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this), "head reader");
    setOpt(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onBody), "body reader");
    setOpt(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this), "body reader");

    // Both always set, empty or not (an empty proxy means none, an empty list exempts no host):
    // curl reads its proxy variables from the environment for either one left unset.
    setOpt(curl_easy_setopt(easy_, CURLOPT_PROXY, settings.proxyFor(request.url).c_str()), "proxy");
    setOpt(curl_easy_setopt(easy_, CURLOPT_NOPROXY, settings.noProxy.c_str()), "no-proxy list");
    if (!settings.caFile.empty()) {
      setOpt(curl_easy_setopt(easy_, CURLOPT_CAINFO, settings.caFile.c_str()), "CA file");
      setOpt(curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, settings.caFile.c_str()),
             "proxy CA file");
    }
    if (!settings.caDir.empty()) {
      setOpt(curl_easy_setopt(easy_, CURLOPT_CAPATH, settings.caDir.c_str()), "CA directory");
      setOpt(curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, settings.caDir.c_str()),
             "proxy CA directory");
    }

    // An empty "Name:" entry removes curl's own header. The empty Host entry must come before
    // the lower-case one, or curl sends that one as "Host:".
    std::vector<std::string> lines = {"Host:", "host: " + request.hostHeader};
    if (request.method == HopMethod::post) {
      lines.push_back("content-type: application/json");
      lines.push_back("content-length: " + std::to_string(request.body.size()));
    }
    lines.push_back("accept-encoding: gzip");
    lines.push_back("user-agent: notification-relay/" RELAY_VERSION);
    lines.push_back("Accept:");
    lines.push_back("Expect:");
    for (const auto& line : lines) {
      curl_slist* grown = curl_slist_append(headerList_, line.c_str());
      if (!grown) throw std::bad_alloc();
      headerList_ = grown;
    }
    setOpt(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_), "headers");

    if (request.method == HopMethod::post) {
      setOpt(curl_easy_setopt(easy_, CURLOPT_POST, 1L), "POST");
      setOpt(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.body.size())),
             "body size");
      // Copied: an abandoned transfer outlives the caller's text.
      setOpt(curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.data()), "body");
    } else {
      setOpt(curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L), "GET");
    }
  } catch (...) {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
    throw;
  }
}

Exchange::~Exchange() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headerList_);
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

std::size_t Exchange::onBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Exchange*>(userp);
  std::size_t length = size * count;
  // A redirect's body is read to its end and dropped.
  if (self->redirectAnswer()) return length;
  if (length > self->maxBodyBytes_ - std::min(self->body_.size(), self->maxBodyBytes_)) {
    self->overflow_ = "Answer body exceeds " + std::to_string(self->maxBodyBytes_) + " bytes";
    return 0;
  }
  self->body_.append(data, length);
  return length;
}

bool Exchange::connectedFrom(std::string_view address, long port, long peerPort) const {
  long localPort = 0;
  long primaryPort = 0;
  char* localIp = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK ||
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &primaryPort) != CURLE_OK ||
      curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &localIp) != CURLE_OK || !localIp) {
    return false;
  }
  return localPort == port && primaryPort == peerPort && address == localIp;
}

bool Exchange::redirectAnswer() const {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return isRedirect(method_, static_cast<int>(status));
}

std::variant<ExchangeAnswer, DeliveryFailure> Exchange::finish(CURLcode code,
                                                               std::string_view uri) {
  if (code != CURLE_OK) {
    if (code == CURLE_WRITE_ERROR && !overflow_.empty()) {
      return DeliveryFailure{httpFailureText(overflow_, uri)};
    }
    long osErrno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
    return DeliveryFailure{transferFailureText(code, osErrno, errorText_.data(), uri)};
  }
  ExchangeAnswer out;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  out.answer.status = static_cast<int>(status);
  out.answer.headers = headers_.take();
  out.answer.body = std::move(body_);
  if (isRedirect(method_, out.answer.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      out.location = location;
    }
  }
  return out;
}

}  // namespace relay
