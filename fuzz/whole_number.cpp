// Whole-number text: any bytes. A value, once read, must read back the same from its decimal
// and hexadecimal forms with white space around them; a plain decimal text must agree with the
// standard library's reading of it.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/whole_number.hpp"

namespace {

bool isPlainDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string hexText(std::int64_t v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v), 16);
  (void)ec;
  return "0x" + std::string(buf, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> value = relay::parseWholeNumber(text);

  if (isPlainDecimal(text)) {
    std::int64_t expected = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    const bool standard = ec == std::errc() && end == text.data() + text.size();
    if (standard != value.has_value() || (standard && *value != expected)) std::abort();
  }
  if (value) {
    const std::string forms[] = {std::to_string(*value), " \t" + std::to_string(*value) + "\r\n",
                                 "\xC2\xA0+" + hexText(*value) + "\xE3\x80\x80"};
    for (const std::string& form : forms) {
      if (relay::parseWholeNumber(form) != value) std::abort();
    }
  }
  return 0;
}
