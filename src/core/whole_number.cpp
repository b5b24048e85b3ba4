#include "core/whole_number.hpp"

#include <array>

namespace relay {
namespace {

// Length of the white-space character that starts `s`, or 0.
std::size_t whiteSpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  static constexpr std::array<std::string_view, 20> kMultiByte = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  for (std::string_view ws : kMultiByte) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

}  // namespace

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
  while (std::size_t n = whiteSpaceAt(text)) text.remove_prefix(n);
  while (!text.empty()) {
    // Trailing white space: strip characters from the end while the tail is white space.
    std::size_t cut = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (whiteSpaceAt(text.substr(text.size() - len)) == len) {
        cut = len;
        break;
      }
    }
    if (cut == 0) break;
    text.remove_suffix(cut);
  }

  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;

  // Accumulate the magnitude; leading zeros never overflow.
  std::uint64_t magnitude = 0;
  for (char c : text) {
    const int d = digitValue(c, base);
    if (d < 0) return std::nullopt;
    if (magnitude > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }

  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive && base == 10) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace relay
