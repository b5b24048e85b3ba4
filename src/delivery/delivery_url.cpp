#include "delivery/delivery_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace relay {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Part = std::unique_ptr<char, PartDeleter>;

// The part's text, or no text when the URL lacks it.
CURLUcode getPart(CURLU* u, CURLUPart what, unsigned flags, std::string& out) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, what, &raw, flags);
  Part owned(raw);
  if (rc == CURLUE_OK && owned) out = owned.get();
  return rc;
}

}  // namespace

std::optional<boost::asio::ip::address> literalHostAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone ("fe80::1%25eth0") names an interface, not another address.
    host = host.substr(0, host.find('%'));
  }
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return address;
}

DeliveryUrlCheck checkDeliveryUrl(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return UrlProblem{"Out of memory while parsing a URL"};
  // curl reads the URL as a C string: a NUL would cut it there, and the request would go to the
  // part before it. curl refuses every other control character, with a text that names the part
  // holding it; a NUL is refused the same way, with the text curl gives for one at its place.
  if (text.find('\0') != std::string_view::npos) {
    std::string probe(text);
    std::replace(probe.begin(), probe.end(), '\0', '\x01');
    const CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_URL, probe.c_str(), CURLU_NON_SUPPORT_SCHEME);
    return UrlProblem{curl_url_strerror(rc != CURLUE_OK ? rc : CURLUE_MALFORMED_INPUT)};
  }
  std::string input(text);
  // Any scheme parses here so that the scheme check below gives the same message for all.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return UrlProblem{curl_url_strerror(rc)};
  }

  std::string scheme;
  getPart(u.get(), CURLUPART_SCHEME, 0, scheme);
  if (scheme != "http" && scheme != "https") {
    return UrlProblem{"Unsupported scheme \"" + scheme + "\" in " + input};
  }

  std::string host;
  if (getPart(u.get(), CURLUPART_HOST, CURLU_PUNYCODE, host) != CURLUE_OK || host.empty()) {
    return UrlProblem{"No host in " + input};
  }

  DeliveryUrl target;
  target.hostHeader = host;
  target.host = host;
  target.hostAddress = literalHostAddress(host);
  std::string port;
  if (getPart(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, port) == CURLUE_OK) {
    target.hostHeader += ":" + port;
  }

  // Credentials in the URL are never sent.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  if (getPart(u.get(), CURLUPART_URL, CURLU_PUNYCODE, target.url) != CURLUE_OK) {
    return UrlProblem{"Cannot write back the URL " + input};
  }
  return target;
}

const DeliveryUrlCheck& DeliveryUrlChecks::check(std::string_view text) {
  if (auto it = answers_.find(text); it != answers_.end()) return it->second;
  auto answer = checkDeliveryUrl(text);
  if (answers_.size() >= kept_) answers_.clear();
  return answers_.emplace(std::string(text), std::move(answer)).first->second;
}

}  // namespace relay
