// The signature of one delivery in the Standard Webhooks form, version v1.
//
// A signed delivery carries three headers beside its own: webhook-id (the delivery's id),
// webhook-timestamp (Unix seconds when it was sent, decimal) and webhook-signature: for each
// secret, "v1," and the padded standard base64 of HMAC-SHA256, keyed with the secret's bytes,
// over "<id>.<timestamp>.<body>", the body being the exact bytes sent; the entries separated by
// one space. A checker accepts the delivery when any "v1," entry equals the signature of any of
// its secrets; other entries (other versions) are passed over.
//
// The keyed HMAC of each secret is made once and started again for each signature: a signer is
// used by one thread at a time (the relay and the agent each sign or check on their one loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "signing/signing_secrets.hpp"

namespace relay {

class WebhookSigner {
 public:
  // Raises std::runtime_error when libcrypto cannot key an HMAC (never for a secrets value).
  explicit WebhookSigner(const SigningSecrets& secrets);
  ~WebhookSigner();
  WebhookSigner(const WebhookSigner&) = delete;
  WebhookSigner& operator=(const WebhookSigner&) = delete;

  // The webhook-signature value of `body` sent as delivery `id` at `timestamp`: one entry per
  // secret, in the file's order.
  std::string signature(std::string_view id, std::int64_t timestamp, std::string_view body) const;

  // Whether `header` (a webhook-signature value) holds a "v1," entry equal to the signature of
  // any secret over `id`, `timestamp` and `body`. Each comparison takes the same time wherever
  // the texts differ.
  bool verifies(std::string_view header, std::string_view id, std::int64_t timestamp,
                std::string_view body) const;

 private:
  struct Keyed;
  std::unique_ptr<Keyed> keyed_;
};

// A new delivery id: "msg_" and 16 random bytes as unpadded URL-safe base64 (26 characters; no
// '.' that would blur the signed text's fields). Raises std::runtime_error when the system's
// random source fails.
std::string newWebhookId();

}  // namespace relay
