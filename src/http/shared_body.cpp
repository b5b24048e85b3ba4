#include "http/shared_body.hpp"

#include <cstdint>
#include <cstring>

#include <boost/asio/post.hpp>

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

std::vector<std::shared_ptr<const std::string>> SharedBody::takeSoleOwners() && {
  std::vector<std::shared_ptr<const std::string>> owners;
  if (parts_ && parts_.use_count() == 1) owners = std::move(parts_->owners);
  parts_.reset();
  return owners;
}

namespace {

using HeldTexts = std::vector<std::shared_ptr<const std::string>>;

void releaseNext(std::shared_ptr<HeldTexts> held, boost::asio::any_io_executor executor) {
  held->pop_back();
  if (held->empty()) return;
  auto next = [held, executor]() mutable { releaseNext(std::move(held), std::move(executor)); };
  boost::asio::post(executor, std::move(next));
}

}  // namespace

void releaseGradually(SharedBody body, const boost::asio::any_io_executor& executor) {
  auto held = std::make_shared<HeldTexts>(std::move(body).takeSoleOwners());
  if (held->size() <= 1) return;  // one text at most: given back here
  releaseNext(std::move(held), executor);
}

}  // namespace relay
