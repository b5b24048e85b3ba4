#include "signing/webhook_signature.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "signing/base64.hpp"

namespace relay {
namespace {

constexpr std::string_view kVersion = "v1,";
constexpr std::size_t kMacBytes = 32;

using Mac = std::array<unsigned char, kMacBytes>;

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// An HMAC-SHA256 context keyed with `key`, ready for its first update.
MacContext keyedContext(const std::vector<unsigned char>& key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) throw std::runtime_error("libcrypto has no HMAC");
  MacContext context(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) {
    throw std::runtime_error("libcrypto cannot key an HMAC-SHA256");
  }
  return context;
}

// The MAC of "<id>.<timestamp>.<body>" under the key of `keyed` (left as it is).
Mac macOf(EVP_MAC_CTX* keyed, std::string_view id, std::int64_t timestamp, std::string_view body) {
  const MacContext context(EVP_MAC_CTX_dup(keyed));
  const std::string head = std::string(id) + '.' + std::to_string(timestamp) + '.';
  Mac out{};
  std::size_t size = 0;
  if (!context ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(head.data()),
                     head.size()) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &size, out.size()) != 1 || size != out.size()) {
    throw std::runtime_error("libcrypto failed an HMAC-SHA256");
  }
  return out;
}

}  // namespace

struct WebhookSigner::Keyed {
  std::vector<MacContext> contexts;
};

WebhookSigner::WebhookSigner(const SigningSecrets& secrets) : keyed_(std::make_unique<Keyed>()) {
  for (const auto& key : secrets.keys()) keyed_->contexts.push_back(keyedContext(key));
}

WebhookSigner::~WebhookSigner() = default;

std::string WebhookSigner::signature(std::string_view id, std::int64_t timestamp,
                                     std::string_view body) const {
  std::string header;
  for (const MacContext& context : keyed_->contexts) {
    if (!header.empty()) header += ' ';
    header += kVersion;
    header += base64Text(macOf(context.get(), id, timestamp, body));
  }
  return header;
}

bool WebhookSigner::verifies(std::string_view header, std::string_view id, std::int64_t timestamp,
                             std::string_view body) const {
  std::vector<std::string> expected;
  expected.reserve(keyed_->contexts.size());
  for (const MacContext& context : keyed_->contexts) {
    expected.push_back(std::string(kVersion) +
                       base64Text(macOf(context.get(), id, timestamp, body)));
  }
  bool found = false;
  while (!header.empty()) {
    const auto gap = header.find(' ');
    const std::string_view entry = header.substr(0, gap);
    header = gap == std::string_view::npos ? std::string_view() : header.substr(gap + 1);
    for (const std::string& mine : expected) {
      // The lengths are public (every v1 entry has the same); the bytes are compared in full.
      if (entry.size() == mine.size() &&
          CRYPTO_memcmp(entry.data(), mine.data(), mine.size()) == 0) {
        found = true;
      }
    }
  }
  return found;
}

std::string newWebhookId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return "msg_" + base64UrlText(bytes);
}

}  // namespace relay
