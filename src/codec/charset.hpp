// The character sets that bodies may declare, and strict decoders into UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

enum class Charset { kUtf8, kLatin1, kAscii };

// Looks a charset name up without regard to letter case ("utf-8", "latin1", "us-ascii", …).
std::optional<Charset> charsetByName(std::string_view name);

// Offset of the first byte that is not part of a well-formed UTF-8 sequence, or none.
std::optional<std::size_t> findInvalidUtf8(std::string_view bytes);

// Decodes `bytes` to UTF-8 text. UTF-8 rejects malformed sequences, US-ASCII rejects bytes
// above 127 (both raise FormatError with a description of the fault); ISO-8859-1 takes every
// byte as the character of the same number.
std::string decodeText(std::string bytes, Charset charset);

}  // namespace relay
