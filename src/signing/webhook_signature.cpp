#include "signing/webhook_signature.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <span>
#include <stdexcept>
#include <vector>

#include "signing/base64.hpp"

namespace relay {
namespace {

constexpr std::string_view kVersion = "v1,";
constexpr std::size_t kMacBytes = 32;

using Mac = std::array<unsigned char, kMacBytes>;

// ".<timestamp>." fits: a sign, 19 digits and two dots.
constexpr std::size_t kMaxHeadBytes = 24;

// Writes ".<timestamp>." (what follows the id in the signed text) to `out`; gives its length.
std::size_t signedHead(char* out, std::int64_t timestamp) {
  std::size_t size = 0;
  out[size++] = '.';
  const auto [end, error] = std::to_chars(out + size, out + kMaxHeadBytes - 1, timestamp);
  size = static_cast<std::size_t>(end - out);
  out[size++] = '.';
  return size;
}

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

// The MAC of "<id>.<timestamp>.<body>" under the key of `keyed`. Starting again without a key
// keeps the key and its precomputed pads, so no context is made per signature.
Mac macOf(EVP_MAC_CTX* keyed, std::string_view id, std::int64_t timestamp, std::string_view body) {
  char head[kMaxHeadBytes];
  const std::size_t headSize = signedHead(head, timestamp);
  Mac out{};
  std::size_t size = 0;
  if (EVP_MAC_init(keyed, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(keyed, reinterpret_cast<const unsigned char*>(id.data()), id.size()) != 1 ||
      EVP_MAC_update(keyed, reinterpret_cast<const unsigned char*>(head), headSize) != 1 ||
      EVP_MAC_update(keyed, reinterpret_cast<const unsigned char*>(body.data()), body.size()) !=
          1 ||
      EVP_MAC_final(keyed, out.data(), &size, out.size()) != 1 || size != out.size()) {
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
  // Random bytes are drawn for 64 ids at once: one call of the generator costs more than the
  // rest of an id.
  constexpr std::size_t kIdBytes = 16;
  thread_local std::array<unsigned char, 64 * kIdBytes> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      throw std::runtime_error("the system's random source failed");
    }
    used = 0;
  }
  const std::span<const unsigned char> bytes(pool.data() + used, kIdBytes);
  std::string id = "msg_" + base64UrlText(bytes);
  used += kIdBytes;
  return id;
}

}  // namespace relay
