// The lines of the small files the programs read (the tokens file, the signing secrets): each
// line with the blanks around it (space, tab, carriage return) trimmed, and the empty lines and
// those that start with '#' skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// `text` without the spaces, tabs and carriage returns around it.
inline std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Calls `read(line)` for each line that counts, in order. An `Error` that `read` raises comes
// back as Error("line N: <its text>"), N counting every line of `text` from 1.
template <class Error, class Read>
void readFileLines(std::string_view text, Read read) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    const std::string_view line = trimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    try {
      read(line);
    } catch (const Error& e) {
      throw Error("line " + std::to_string(number) + ": " + e.what());
    }
  }
}

}  // namespace relay
