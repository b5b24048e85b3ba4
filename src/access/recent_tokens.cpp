#include "access/recent_tokens.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace relay {

RecentTokens::~RecentTokens() {
  OPENSSL_cleanse(slots_.data(), sizeof slots_);
}

std::optional<RecentTokens::Bytes> RecentTokens::padded(std::string_view token) {
  if (token.empty() || token.size() >= kWidth) return std::nullopt;
  Bytes bytes{};
  std::memcpy(bytes.data(), token.data(), token.size());
  bytes[kWidth - 1] = static_cast<unsigned char>(token.size());  // an empty slot holds length 0
  return bytes;
}

std::optional<std::uint8_t> RecentTokens::rolesOf(std::string_view token) const {
  std::optional<Bytes> presented = padded(token);
  if (!presented) return std::nullopt;
  bool found = false;
  std::uint8_t roles = 0;
  for (const Slot& slot : slots_) {  // every slot, no early exit
    const bool same = CRYPTO_memcmp(slot.bytes.data(), presented->data(), kWidth) == 0;
    found |= same;
    roles |= same ? slot.roles : 0;
  }
  OPENSSL_cleanse(presented->data(), kWidth);
  if (!found) return std::nullopt;
  return roles;
}

void RecentTokens::remember(std::string_view token, std::uint8_t roles) {
  std::optional<Bytes> presented = padded(token);
  if (!presented) return;
  Slot& slot = slots_[next_];
  next_ = (next_ + 1) % kSlots;
  OPENSSL_cleanse(slot.bytes.data(), kWidth);
  slot.bytes = *presented;
  slot.roles = roles;
  OPENSSL_cleanse(presented->data(), kWidth);
}

}  // namespace relay
