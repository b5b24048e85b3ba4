// Signed deliveries: any bytes, as a secrets file, as base64, and as a delivery's id, body and
// webhook-signature header. The secrets reader accepts or names a line, and every secret it
// accepts is 24 to 64 bytes; a base64 text that reads is the one text of its bytes; a signature
// always verifies its own delivery, and a header verifies only when it holds that signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signing/base64.hpp"
#include "signing/signing_secrets.hpp"
#include "signing/webhook_signature.hpp"

namespace {

const relay::WebhookSigner& signer() {
  static const relay::WebhookSigner one(
      relay::SigningSecrets::parse("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n"));
  return one;
}

// Whether `header` holds `entry` as one of its space-separated entries.
bool holdsEntry(std::string_view header, std::string_view entry) {
  while (true) {
    const auto gap = header.find(' ');
    if (header.substr(0, gap) == entry) return true;
    if (gap == std::string_view::npos) return false;
    header.remove_prefix(gap + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const relay::SigningSecrets secrets = relay::SigningSecrets::parse(text);
    for (const auto& key : secrets.keys()) {
      if (key.size() < relay::SigningSecrets::kMinBytes ||
          key.size() > relay::SigningSecrets::kMaxBytes) {
        std::abort();
      }
    }
  } catch (const relay::SigningSecretsError&) {
  }

  if (const auto bytes = relay::bytesOfBase64(text)) {
    if (relay::base64Text(*bytes) != text) std::abort();
  }
  const std::span<const unsigned char> raw(data, size);
  if (relay::bytesOfBase64(relay::base64Text(raw)) !=
      std::vector<unsigned char>(raw.begin(), raw.end())) {
    std::abort();
  }

  // First line: the id; the rest: the body, and also a header to check.
  const auto newline = text.find('\n');
  const std::string_view id = text.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? "" : text.substr(newline + 1);
  const std::int64_t timestamp = static_cast<std::int64_t>(size) * 1'000'003;
  const std::string signature = signer().signature(id, timestamp, body);
  if (!signer().verifies(signature, id, timestamp, body)) std::abort();
  if (signer().verifies(body, id, timestamp, body) != holdsEntry(body, signature)) std::abort();
  return 0;
}
