/*
 * Builds the JSON array in an open string and moves each full piece into a shared, immutable
 * string. finish and answer close the array with ']' and hand over either that one string or every
 * piece in order.
 */
#include "fanout/reply_text.hpp"

#include <string_view>

#include <utility>
#include "http/json_answer.hpp"

namespace relay {

ReplyText::ReplyText() : open_("[") {}

std::string& ReplyText::nextRecord() {
  // Every record but the first is preceded by a comma, so the array never ends in one.
  if (!empty_) open_ += ',';
  empty_ = false;
  return open_;
}

void ReplyText::recordDone() {
  if (open_.size() >= kReplyPieceBytes) putAside();
}

void ReplyText::putAside() {
  ascii_ = ascii_ && isAscii(open_);
  asideBytes_ += open_.capacity();
  full_.push_back(std::make_shared<const std::string>(std::move(open_)));
  open_ = std::string();
  open_.reserve(kReplyPieceBytes + kReplyPieceBytes / 4);
}

SharedBody ReplyText::finish() && {
  open_ += ']';
  putAside();
  std::vector<std::string_view> pieces;
  pieces.reserve(full_.size());
  for (const auto& piece : full_) pieces.emplace_back(*piece);
  return SharedBody(std::move(full_), std::move(pieces), ascii_);
}

}  // namespace relay

namespace relay {

Answer ReplyText::answer(int status) && {
  if (full_.empty()) {
    open_ += ']';
    return jsonTextAnswer(status, std::move(open_));
  }
  return sharedJsonTextAnswer(status, std::move(*this).finish());
}

}  // namespace relay
