// Whole-number text: how the settings and a textual "timeout_ms" are read as signed 64-bit
// integers.
//
// Accepted, in order: optional white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF, as UTF-8), an optional "+" or
// "-", then decimal digits or "0x"/"0X" and hexadecimal digits, then optional white space.
// Decimal values must fit the signed 64-bit range. Unsigned hexadecimal values up to 2^64 - 1
// read, and those above 2^63 - 1 wrap to the signed integer with the same bits; a negative
// hexadecimal value must fit the signed range. Anything else gives no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

std::optional<std::int64_t> parseWholeNumber(std::string_view text);

}  // namespace relay
