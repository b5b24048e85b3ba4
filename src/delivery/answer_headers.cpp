#include "delivery/answer_headers.hpp"

#include <cstdint>
#include <cstring>

namespace relay {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Copies `size` bytes from `from` to `to` with the ASCII letters A-Z lower-cased and every other
// byte as it is, eight bytes at a time: header names are short, and this runs for each of them.
void lowerCaseInto(char* to, const char* from, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, 8);
    const std::uint64_t low = word & ~kHigh;  // each byte's lower seven bits
    const std::uint64_t atLeastA = low + kOnes * (0x80 - 'A');
    const std::uint64_t aboveZ = low + kOnes * (0x7F - 'Z');
    const std::uint64_t upper = (atLeastA ^ aboveZ) & ~word & kHigh;  // ASCII bytes A-Z
    word |= upper >> 2;                                               // 0x80 >> 2 == 'a' - 'A'
    std::memcpy(to + i, &word, 8);
  }
  for (; i < size; ++i) {
    const char c = from[i];
    to[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

void AnswerHeaders::addLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    lastName_.clear();
    headBytes_ = line.size();
    return;
  }
  headBytes_ += line.size();
  if (!line.empty() && isBlank(line.front())) {
    // An obsolete folded continuation of the previous header's value.
    auto it = headers_.find(lastName_);
    std::string_view more = trimLeft(trimRight(line));
    if (it != headers_.end() && !more.empty()) {
      if (!it->second.empty()) it->second += ' ';
      it->second += more;
    }
    return;
  }
  std::string_view content = trimRight(line);
  const char* colon = static_cast<const char*>(std::memchr(content.data(), ':', content.size()));
  if (colon == nullptr || colon == content.data()) return;
  // The name is lower-cased in place, in the room of the last one: no text of its own per line.
  const auto nameSize = static_cast<std::size_t>(colon - content.data());
  lastName_.resize(nameSize);
  lowerCaseInto(lastName_.data(), content.data(), nameSize);
  std::string_view value = trimLeft(content.substr(nameSize + 1));
  auto [it, inserted] = headers_.try_emplace(lastName_, value);
  if (!inserted) {
    it->second += ',';
    it->second += value;
  }
}

}  // namespace relay
