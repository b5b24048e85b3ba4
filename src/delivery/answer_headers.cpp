#include "delivery/answer_headers.hpp"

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
  auto colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  // The name is lower-cased in place, in the room of the last one: no text of its own per line.
  lastName_.assign(content.data(), colon);
  for (char& c : lastName_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view value = trimLeft(content.substr(colon + 1));
  auto it = headers_.lower_bound(lastName_);
  if (it == headers_.end() || it->first != lastName_) {
    headers_.emplace_hint(it, lastName_, value);
  } else {
    it->second += ',';
    it->second += value;
  }
}

}  // namespace relay
