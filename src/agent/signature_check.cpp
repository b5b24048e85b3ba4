#include "agent/signature_check.hpp"

#include <optional>

namespace relay {
namespace {

// Visible ASCII, as the relay's ids and those of other Standard Webhooks senders are.
bool idForm(std::string_view id) {
  if (id.empty() || id.size() > SignatureCheck::kMaxIdBytes) return false;
  for (const char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Decimal Unix seconds as written by a sender: digits, no leading zero, at most 15 of them (far
// beyond any clock, and safe from overflow in the window's arithmetic).
std::optional<std::int64_t> timestampValue(std::string_view text) {
  if (text.empty() || text.size() > 15 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool withinWindow(std::int64_t stamped, std::int64_t now) {
  return stamped >= now - SignatureCheck::kToleranceSeconds &&
         stamped <= now + SignatureCheck::kToleranceSeconds;
}

std::optional<SignatureRefusal> replayRefusal(ReplayGuard::Verdict verdict) {
  switch (verdict) {
    case ReplayGuard::Verdict::fresh:
      return std::nullopt;
    case ReplayGuard::Verdict::seen:
      return SignatureRefusal::replay;
    case ReplayGuard::Verdict::belowFloor:
      return SignatureRefusal::tooOldToTell;
  }
  return SignatureRefusal::replay;
}

}  // namespace

std::string_view refusalDetail(SignatureRefusal refusal) {
  switch (refusal) {
    case SignatureRefusal::missingHeaders:
      return "A signed delivery needs webhook-id, webhook-timestamp and webhook-signature";
    case SignatureRefusal::outsideWindow:
      return "The webhook-timestamp is more than 5 minutes from this receiver's clock";
    case SignatureRefusal::replay:
      return "This webhook-id was already received";
    case SignatureRefusal::tooOldToTell:
      return "The webhook-timestamp is older than the deliveries this receiver still tells apart";
    case SignatureRefusal::badSignature:
      return "The webhook-signature does not match";
  }
  return "";
}

SignatureCheck::SignatureCheck(const SigningSecrets& secrets, std::size_t maxIds)
    : signer_(secrets), seen_(kToleranceSeconds, maxIds) {}

std::variant<SignedHead, SignatureRefusal> SignatureCheck::checkHead(const Headers& headers,
                                                                     std::int64_t now) const {
  std::optional<std::string> id = headers.get("webhook-id");
  const std::optional<std::string> timestamp = headers.get("webhook-timestamp");
  std::optional<std::string> signature = headers.get("webhook-signature");
  if (!id || !timestamp || !signature || !idForm(*id) || signature->empty()) {
    return SignatureRefusal::missingHeaders;
  }
  const std::optional<std::int64_t> stamped = timestampValue(*timestamp);
  if (!stamped) return SignatureRefusal::missingHeaders;
  if (!withinWindow(*stamped, now)) return SignatureRefusal::outsideWindow;
  if (auto refusal = replayRefusal(seen_.check(*id, *stamped))) return *refusal;
  return SignedHead{std::move(*id), *stamped, std::move(*signature)};
}

std::optional<SignatureRefusal> SignatureCheck::checkBody(const SignedHead& head,
                                                          std::string_view body, std::int64_t now) {
  if (!signer_.verifies(head.signature, head.id, head.timestamp, body)) {
    return SignatureRefusal::badSignature;
  }
  // A slow body may have taken the delivery past its window.
  if (!withinWindow(head.timestamp, now)) return SignatureRefusal::outsideWindow;
  return replayRefusal(seen_.accept(head.id, head.timestamp, now));
}

}  // namespace relay
