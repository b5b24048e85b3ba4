// Letter case of ASCII text, as HTTP compares methods, header names and media types: only the
// letters A–Z and a–z change; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace relay {

std::string upperCase(std::string_view text);
std::string lowerCase(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int hexDigitValue(char c);

}  // namespace relay
