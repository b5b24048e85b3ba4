// The /notify answer's JSON array, written record by record into pieces of about
// kReplyPieceBytes. A reply of a million records is about 140 MB: kept in one string, it was
// copied whole each time the string grew, and one such copy held the event loop for hundreds of
// milliseconds. Here a piece that is full is put aside and never copied again, and the answer
// sends the pieces one after another (http/shared_body.hpp), byte for byte the text one string
// would hold.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/shared_body.hpp"

namespace relay {

inline constexpr std::size_t kReplyPieceBytes = 1024 * 1024;

class ReplyText {
 public:
  ReplyText();

  // The text to append the next record to (a ',' already written after an earlier record). What
  // is appended there until `recordDone` is one record; it may be cut back meanwhile.
  std::string& nextRecord();
  void recordDone();
  // The bytes the reply holds so far (the pieces put aside and the open one's room), for the
  // memory budget.
  std::size_t bytes() const { return asideBytes_ + open_.capacity(); }
  // The whole array, closed with ']'.
  SharedBody finish() &&;
  // The JSON answer with the whole array: a reply that fits in one piece as one text, as a
  // reply always was; a larger one as its pieces.
  Answer answer(int status) &&;

 private:
  void putAside();

  std::vector<std::shared_ptr<const std::string>> full_;
  std::string open_;
  std::size_t asideBytes_ = 0;
  bool ascii_ = true;
  bool empty_ = true;
};

}  // namespace relay
