// The receiver's check of signed deliveries (--secret-file): a delivery is accepted only with a
// valid Standard Webhooks v1 signature by one of its secrets (signing/webhook_signature.hpp), a
// timestamp within kToleranceSeconds of the receiver's clock, either way, and a webhook-id not
// accepted before within that time (agent/replay_guard.hpp).
//
// The check runs in two steps around the body, so that most refusals come before a byte of the
// body is read: the head (the three headers present and well formed, the timestamp within the
// window, the id not seen), then the signature over the exact body bytes received, which also
// keeps the id. A refusal names its reason in a short text for the 401 answer's detail; the text
// holds nothing of the request. Times are Unix seconds. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/replay_guard.hpp"
#include "http/request.hpp"
#include "signing/signing_secrets.hpp"
#include "signing/webhook_signature.hpp"

namespace relay {

enum class SignatureRefusal {
  missingHeaders,  // a header absent, empty, or not in its form
  outsideWindow,   // the timestamp too far from the receiver's clock
  replay,          // the id was accepted before
  tooOldToTell,    // stamped at or before an id dropped from a full memory of ids
  badSignature,    // no entry matches any secret
};

// The detail of the 401 answer for `refusal`.
std::string_view refusalDetail(SignatureRefusal refusal);

// The signed parts of a delivery's head, once they passed the first step.
struct SignedHead {
  std::string id;
  std::int64_t timestamp = 0;
  std::string signature;
};

class SignatureCheck {
 public:
  static constexpr std::int64_t kToleranceSeconds = 300;
  // The longest webhook-id kept; a longer one is refused as not in its form.
  static constexpr std::size_t kMaxIdBytes = 256;

  explicit SignatureCheck(const SigningSecrets& secrets, std::size_t maxIds = ReplayGuard::kMaxIds);

  // Step 1, before the body is read.
  std::variant<SignedHead, SignatureRefusal> checkHead(const Headers& headers,
                                                       std::int64_t now) const;

  // Step 2, over the body as received: none when the signature is valid, and the id is then
  // kept (a copy that arrived meanwhile is refused as a replay here).
  std::optional<SignatureRefusal> checkBody(const SignedHead& head, std::string_view body,
                                            std::int64_t now);

 private:
  WebhookSigner signer_;
  ReplayGuard seen_;
};

}  // namespace relay
