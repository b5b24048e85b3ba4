#include "codec/media_type.hpp"

#include <cstring>

#include "core/ascii_case.hpp"
#include "core/failure.hpp"

namespace relay {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipWhiteSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool scan(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c, const char* what) {
    if (!scan(c)) fail(what);
  }
  std::string_view token(const char* what) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isTokenChar(text_[pos_])) ++pos_;
    if (pos_ == start) fail(what);
    return text_.substr(start, pos_ - start);
  }
  std::string quotedString() {
    std::string value;
    while (true) {
      if (pos_ >= text_.size()) fail("'\"'");
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (pos_ >= text_.size()) fail("a quoted character");
        value.push_back(text_[pos_++]);
      } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        --pos_;
        fail("'\"'");
      } else {
        value.push_back(c);
      }
    }
  }
  bool done() const { return pos_ == text_.size(); }
  [[noreturn]] void fail(const char* what) const {
    throw FormatError("Invalid media type: expected " + std::string(what) + " at position " +
                      std::to_string(pos_));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> MediaType::parameter(std::string_view lowerName) const {
  for (const auto& [name, value] : parameters) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

MediaType parseMediaType(std::string_view text) {
  Scanner s(text);
  MediaType m;
  s.skipWhiteSpace();
  m.type = lowerCase(s.token("a type"));
  s.skipWhiteSpace();
  s.expect('/', "'/'");
  s.skipWhiteSpace();
  m.subtype = lowerCase(s.token("a subtype"));
  s.skipWhiteSpace();
  while (s.scan(';')) {
    s.skipWhiteSpace();
    std::string name = lowerCase(s.token("a parameter name"));
    s.skipWhiteSpace();
    s.expect('=', "'='");
    s.skipWhiteSpace();
    std::string value = s.scan('"') ? s.quotedString() : std::string(s.token("a parameter value"));
    m.parameters.emplace_back(std::move(name), std::move(value));
    s.skipWhiteSpace();
  }
  if (!s.done()) s.fail("';' or the end");
  return m;
}

}  // namespace relay
