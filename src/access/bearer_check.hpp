// The check of a request's bearer token against the tokens file.
//
// The token is the credential of an `Authorization: Bearer <token>` header (the scheme's name in
// any case, one or more spaces before the token). Its SHA-256 is compared with every digest of
// the table in constant time, whatever matches first, so the answer's timing tells nothing about
// which digest came close.
#pragma once

#include <optional>
#include <string_view>

#include "access/recent_tokens.hpp"
#include "access/token_table.hpp"

namespace relay {

enum class Access {
  granted,
  noToken,       // no Authorization header, or one of another scheme or with no token
  unknownToken,  // a bearer token that the table does not list
  wrongRole,     // a listed token that lacks the route's role
};

// The token of an Authorization header's value, or none.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// What `table` allows the request whose Authorization header is `authorization` (none: no such
// header) for a route that needs `role`. With `recent`, a listed token is looked up there first
// and kept there once the table listed it (recent_tokens.hpp).
Access checkAccess(const TokenTable& table, std::optional<std::string_view> authorization,
                   Role role, RecentTokens* recent = nullptr);

}  // namespace relay
