// The JSON reader and writer.
//
// The reader takes one JSON text (already decoded to UTF-8). Integers within the signed 64-bit
// range read as int64; every other number (fraction, exponent, or an integer too large) reads
// as a double, correctly rounded from its literal. Objects keep member order; for a repeated key
// the last value wins in the first key's position. Failures raise FormatError with the reader's
// short description ("syntax error", "incomplete JSON", "extra data", …).
//
// The writer writes compact JSON: no white space, members in order, strings escaped as JSON
// requires and every other character written as itself. Reals use the shortest text that reads
// back to the same value (5000.0, 2.5, 1e+21, 1e-7); a real beyond the double range is written as
// 1e999 or -1e999 so that the output is always JSON.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace relay {

inline constexpr std::size_t kMaxJsonDepth = 4096;
// The failure text of a body that must be a JSON object and is another JSON value.
inline constexpr const char* kBodyNotAnObject = "Body must be a JSON object";

boost::json::value parseJson(std::string_view text);

void appendJson(std::string& out, const boost::json::value& value);
// Appends `text` as a JSON string, quoted and escaped as appendJson writes strings.
void appendJsonString(std::string& out, std::string_view text);
std::string writeJson(const boost::json::value& value);

}  // namespace relay
