#include "signing/base64.hpp"

#include <array>

namespace relay {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const unsigned char> bytes, std::string_view alphabet, bool pad) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += alphabet[(group >> 18) & 0x3f];
    text += alphabet[(group >> 12) & 0x3f];
    text += alphabet[(group >> 6) & 0x3f];
    text += alphabet[group & 0x3f];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return text;
  const unsigned group = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
  text += alphabet[(group >> 18) & 0x3f];
  text += alphabet[(group >> 12) & 0x3f];
  if (left == 2) text += alphabet[(group >> 6) & 0x3f];
  if (pad) text.append(3 - left, '=');
  return text;
}

constexpr std::array<signed char, 256> decodeTable() {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kStandard.size(); ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<signed char>(i);
  }
  return table;
}

constexpr std::array<signed char, 256> kValue = decodeTable();

}  // namespace

std::string base64Text(std::span<const unsigned char> bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64UrlText(std::span<const unsigned char> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<std::vector<unsigned char>> bytesOfBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3);
  unsigned group = 0;
  const std::size_t digits = text.size() - padding;
  for (std::size_t i = 0; i < digits; ++i) {
    const signed char value = kValue[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<unsigned>(value);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<unsigned char>(group >> 16));
      bytes.push_back(static_cast<unsigned char>(group >> 8));
      bytes.push_back(static_cast<unsigned char>(group));
      group = 0;
    }
  }
  if (padding == 2) {  // two digits: one byte, the last 4 bits zero
    if ((group & 0xf) != 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(group >> 4));
  } else if (padding == 1) {  // three digits: two bytes, the last 2 bits zero
    if ((group & 0x3) != 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(group >> 10));
    bytes.push_back(static_cast<unsigned char>(group >> 2));
  }
  return bytes;
}

}  // namespace relay
