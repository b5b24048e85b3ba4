// The tokens file: which bearer tokens may use which of the relay's routes.
//
// Each line that is not empty and does not start with '#' is "ROLES sha256:HEX": ROLES a
// comma-separated list of `send` (POST /notify), `register` (POST /addClient) and `read` (GET and
// HEAD /health), HEX the lowercase hexadecimal SHA-256 of the token. The file holds digests, not
// tokens, so a copy of it does not give the tokens away. White space around the two fields is
// allowed; anything else on a line is an error that names the line.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// One route's right; a token's roles are a set of them.
enum class Role : std::uint8_t { send = 1, registration = 2, read = 4 };

using Sha256Digest = std::array<unsigned char, 32>;

struct TokenEntry {
  std::uint8_t roles = 0;  // Role bits
  Sha256Digest digest{};

  bool allows(Role role) const { return (roles & static_cast<std::uint8_t>(role)) != 0; }
};

struct TokenTable {
  std::vector<TokenEntry> entries;
};

// A tokens file that cannot be used; the text names the line or the reason, never a token.
class TokenFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The table of a tokens file's text; raises TokenFileError("line N: …") for a malformed line, and
// for a text with no token line at all (a relay that nobody could use).
TokenTable parseTokenTable(std::string_view text);

// The table of the file at `path`. Raises TokenFileError when the file cannot be read, when its
// group or others may read or write it (core/owner_only_file.hpp: a leaked digest list still
// helps a guesser, so it is kept like a secret), or when its text does not parse.
TokenTable readTokenFile(const std::string& path);

// The SHA-256 of `bytes`, and its lowercase hexadecimal text.
Sha256Digest sha256(std::string_view bytes);
std::string hexText(const Sha256Digest& digest);

// The word of each role as the tokens file writes it, and the set that `list` ("send,read")
// names; raises TokenFileError for an unknown word or an empty list.
std::string_view roleWord(Role role);
std::uint8_t parseRoles(std::string_view list);

}  // namespace relay
