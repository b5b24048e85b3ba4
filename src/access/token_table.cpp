#include "access/token_table.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "core/ascii_case.hpp"
#include "core/file_lines.hpp"
#include "core/owner_only_file.hpp"

namespace relay {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kBlank = " \t\r";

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
  const std::string_view rest = trimBlanks(line.substr(gap));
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
  readFileLines<TokenFileError>(
      text, [&table](std::string_view line) { table.entries.push_back(parseLine(line)); });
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

namespace {

// The digest fetched once, and one context used again for every request: fetching the algorithm
// and making a context for each token cost about 14,000 instructions, ten times the hashing.
struct Sha256Hasher {
  Sha256Hasher()
      : md(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free),
        context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!md || !context) throw std::runtime_error("SHA-256 is not available");
  }
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context;
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  static thread_local Sha256Hasher hasher;
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestInit_ex2(hasher.context.get(), hasher.md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(hasher.context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(hasher.context.get(), digest.data(), &size) != 1 ||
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
