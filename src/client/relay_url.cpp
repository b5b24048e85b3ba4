#include "client/relay_url.hpp"

#include <curl/curl.h>

#include <memory>

#include "cli/flag_parser.hpp"

namespace relay {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool hasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const bool present = curl_url_get(url, part, &value, 0) == CURLUE_OK && value && *value;
  curl_free(value);
  return present;
}

}  // namespace

std::optional<std::string> parseRelayUrl(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '?' || c == '#') return std::nullopt;
  }
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (!hasPart(url.get(), CURLUPART_HOST) || hasPart(url.get(), CURLUPART_USER)) {
    return std::nullopt;
  }
  std::string base = copy;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string relayUrlFlag(const std::string& value) {
  auto base = parseRelayUrl(value);
  if (!base) throw UsageError("--relay needs an http:// or https:// URL: '" + value + "'");
  return std::move(*base);
}

std::string relayUrlFrom(const std::optional<std::string>& flagValue,
                         const char* environmentValue) {
  if (flagValue) return relayUrlFlag(*flagValue);
  if (environmentValue == nullptr || *environmentValue == '\0') {
    throw UsageError("--relay URL is required");
  }
  auto base = parseRelayUrl(environmentValue);
  if (!base) {
    throw UsageError("NOTIFY_RELAY needs an http:// or https:// URL: '" +
                     std::string(environmentValue) + "'");
  }
  return std::move(*base);
}

std::string relayRoute(std::string_view base, std::string_view path) {
  return std::string(base) + std::string(path);
}

}  // namespace relay
