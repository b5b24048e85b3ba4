#include "http/shared_body.hpp"

#include <cstdint>
#include <cstring>

namespace relay {

bool isAscii(std::string_view text) {
  // Eight bytes at a time: a byte-wise scan of a report of several megabytes costs milliseconds.
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

SharedBody::SharedBody(std::shared_ptr<const std::string> text) {
  if (!text) return;
  const std::string_view whole(*text);
  const bool ascii = isAscii(whole);
  *this = SharedBody({std::move(text)}, {whole}, ascii);
}

SharedBody::SharedBody(std::vector<std::shared_ptr<const std::string>> owners,
                       std::vector<std::string_view> pieces, bool ascii) {
  auto parts = std::make_shared<Parts>();
  parts->owners = std::move(owners);
  parts->pieces = std::move(pieces);
  for (std::string_view piece : parts->pieces) parts->size += piece.size();
  parts->ascii = ascii;
  parts_ = std::move(parts);
}

const std::vector<std::string_view>& SharedBody::pieces() const {
  static const std::vector<std::string_view> none;
  return parts_ ? parts_->pieces : none;
}

std::string SharedBody::text() const {
  std::string joined;
  joined.reserve(size());
  for (std::string_view piece : pieces()) joined.append(piece);
  return joined;
}

}  // namespace relay
