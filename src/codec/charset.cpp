#include "codec/charset.hpp"

#include <array>

#include "core/ascii_case.hpp"
#include "core/failure.hpp"

namespace relay {

std::optional<Charset> charsetByName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Charset>, 22> kNames = {{
      {"utf-8", Charset::kUtf8},
      {"csutf8", Charset::kUtf8},
      {"iso_8859-1:1987", Charset::kLatin1},
      {"iso-ir-100", Charset::kLatin1},
      {"iso_8859-1", Charset::kLatin1},
      {"iso-8859-1", Charset::kLatin1},
      {"latin1", Charset::kLatin1},
      {"l1", Charset::kLatin1},
      {"ibm819", Charset::kLatin1},
      {"cp819", Charset::kLatin1},
      {"csisolatin1", Charset::kLatin1},
      {"iso-ir-6", Charset::kAscii},
      {"ansi_x3.4-1968", Charset::kAscii},
      {"ansi_x3.4-1986", Charset::kAscii},
      {"iso_646.irv:1991", Charset::kAscii},
      {"iso646-us", Charset::kAscii},
      {"us-ascii", Charset::kAscii},
      {"us", Charset::kAscii},
      {"ibm367", Charset::kAscii},
      {"cp367", Charset::kAscii},
      {"csascii", Charset::kAscii},
      {"ascii", Charset::kAscii},
  }};
  for (const auto& [n, c] : kNames) {
    if (equalsIgnoreCase(n, name)) return c;
  }
  return std::nullopt;
}

std::optional<std::size_t> findInvalidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::nullopt;
}

std::string decodeText(std::string bytes, Charset charset) {
  switch (charset) {
    case Charset::kUtf8:
      if (auto at = findInvalidUtf8(bytes)) {
        throw FormatError("Invalid UTF-8 byte sequence at offset " + std::to_string(*at));
      }
      return bytes;
    case Charset::kAscii:
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) > 127) {
          throw FormatError("Invalid US-ASCII byte at offset " + std::to_string(i));
        }
      }
      return bytes;
    case Charset::kLatin1: {
      std::string text;
      text.reserve(bytes.size());
      for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
          text.push_back(ch);
        } else {
          text.push_back(static_cast<char>(0xC0 | (c >> 6)));
          text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      return text;
    }
  }
  return bytes;
}

}  // namespace relay
