#include "access/bearer_check.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

#include "core/ascii_case.hpp"

namespace relay {

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !equalsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

Access checkAccess(const TokenTable& table, std::optional<std::string_view> authorization,
                   Role role, RecentTokens* recent) {
  const std::optional<std::string_view> token =
      authorization ? bearerToken(*authorization) : std::nullopt;
  if (!token) return Access::noToken;
  const auto granted = [role](std::uint8_t roles) {
    return (roles & static_cast<std::uint8_t>(role)) != 0 ? Access::granted : Access::wrongRole;
  };
  if (recent != nullptr) {
    if (const auto roles = recent->rolesOf(*token)) return granted(*roles);
  }
  const Sha256Digest digest = sha256(*token);
  // Every entry is compared, to the end of the table: no early exit.
  std::uint8_t roles = 0;
  bool known = false;
  for (const TokenEntry& entry : table.entries) {
    const bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0;
    known |= same;
    roles |= same ? entry.roles : 0;
  }
  if (!known) return Access::unknownToken;
  if (recent != nullptr) recent->remember(*token, roles);
  return granted(roles);
}

}  // namespace relay
