#include "access/token_table.hpp"

#include <openssl/evp.h>

#include "core/ascii_case.hpp"
#include "core/owner_only_file.hpp"

namespace relay {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kBlank = " \t\r";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A digit of the file's form: 0-9 and a-f only.
int lowerHexValue(char c) {
  return (c >= 'A' && c <= 'F') ? -1 : hexDigitValue(c);
}

Sha256Digest parseDigest(std::string_view field) {
  if (!field.starts_with(kDigestPrefix)) {
    throw TokenFileError("the second field must be sha256: and the token's digest");
  }
  const std::string_view hex = field.substr(kDigestPrefix.size());
  Sha256Digest digest{};
  if (hex.size() != digest.size() * 2) {
    throw TokenFileError("the digest must be 64 lowercase hexadecimal digits");
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = lowerHexValue(hex[2 * i]);
    const int low = lowerHexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      throw TokenFileError("the digest must be 64 lowercase hexadecimal digits");
    }
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

TokenEntry parseLine(std::string_view line) {
  const auto gap = line.find_first_of(kBlank);
  if (gap == std::string_view::npos) {
    throw TokenFileError("a line is ROLES sha256:HEX (two fields)");
  }
  const std::string_view rest = trimmed(line.substr(gap));
  if (rest.empty() || rest.find_first_of(kBlank) != std::string_view::npos) {
    throw TokenFileError("a line is ROLES sha256:HEX (two fields)");
  }
  TokenEntry entry;
  entry.roles = parseRoles(line.substr(0, gap));
  entry.digest = parseDigest(rest);
  return entry;
}

}  // namespace

std::string_view roleWord(Role role) {
  switch (role) {
    case Role::send:
      return "send";
    case Role::registration:
      return "register";
    case Role::read:
      return "read";
  }
  return "";
}

std::uint8_t parseRoles(std::string_view list) {
  std::uint8_t roles = 0;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    bool known = false;
    for (Role role : {Role::send, Role::registration, Role::read}) {
      if (word == roleWord(role)) {
        roles |= static_cast<std::uint8_t>(role);
        known = true;
      }
    }
    if (!known) {
      throw TokenFileError("unknown role \"" + std::string(word) +
                           "\" (the roles are send, register and read)");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return roles;
}

TokenTable parseTokenTable(std::string_view text) {
  TokenTable table;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    try {
      table.entries.push_back(parseLine(line));
    } catch (const TokenFileError& e) {
      throw TokenFileError("line " + std::to_string(number) + ": " + e.what());
    }
  }
  if (table.entries.empty()) throw TokenFileError("it lists no token");
  return table;
}

TokenTable readTokenFile(const std::string& path) {
  std::string text;
  try {
    text = readOwnerOnlyFile(path);
  } catch (const OwnerOnlyFileError& e) {
    throw TokenFileError(e.what());
  }
  return parseTokenTable(text);
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string hexText(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace relay
