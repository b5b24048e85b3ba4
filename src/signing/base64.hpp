// Base64 (RFC 4648, section 4: the standard alphabet, with "=" padding), as Standard Webhooks
// writes its secrets and signatures, and the URL-safe alphabet without padding (section 5) for
// identifiers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The padded standard form of `bytes`.
std::string base64Text(std::span<const unsigned char> bytes);

// The unpadded URL-safe form of `bytes`.
std::string base64UrlText(std::span<const unsigned char> bytes);

// The bytes of a padded standard-form text; none for any other text: a character outside the
// alphabet (white space included), a length that is not a multiple of 4, misplaced padding, or
// bits after the last byte that are not zero (each byte string has exactly one text).
std::optional<std::vector<unsigned char>> bytesOfBase64(std::string_view text);

}  // namespace relay
