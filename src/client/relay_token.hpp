// The bearer token that the two programs send to a relay with tokens on: from a file, never from a
// flag's value (a flag shows in `ps` to every local user).
//
// Where it comes from, the first that is given: the --token-file flag, the file that
// NOTIFY_TOKEN_FILE names, the text of NOTIFY_TOKEN. A file's token is its first line without
// the white space around it. None given: no token (no Authorization header).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace relay {

// A token file that cannot be used; the text names the file, never a token.
class TokenSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::string> relayToken(const std::optional<std::string>& tokenFileFlag,
                                      const std::function<const char*(const char*)>& environment);

}  // namespace relay
