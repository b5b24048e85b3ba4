// JSON-style escapes for control characters, shared by the JSON writer and the log records that
// carry text from outside.
#pragma once

#include <string>

namespace relay {

// Appends the escape of control character `c` (U+0000..U+001F, U+007F): \b \f \n \r \t, or
// \u00XX for the others.
void appendControlEscape(std::string& out, unsigned char c);

}  // namespace relay
