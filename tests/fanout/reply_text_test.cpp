#include "fanout/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

// The reply put together from its pieces is the array one string would hold, records cut back
// while written included; large replies are cut into pieces of about kReplyPieceBytes, and the
// answer's charset follows every byte, not only the last piece's.
TEST(ReplyText, PiecesJoinToTheArrayOneStringWouldHold) {
  const struct {
    const char* what;
    int records;
    std::size_t recordBytes;
    int nonAsciiAt;  // the record holding "é"; -1: none
  } cases[] = {
      {"no record", 0, 0, -1},
      {"one small record", 1, 10, -1},
      {"many records, non-ASCII in the first piece", 3000, 1000, 5},
      {"many records, all ASCII", 3000, 1000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyText reply;
    std::string whole = "[";
    for (int i = 0; i < c.records; ++i) {
      std::string record = "{\"n\":\"" + std::string(c.recordBytes, 'x') + "\"}";
      if (i == c.nonAsciiAt) record += "\xc3\xa9";
      if (i > 0) whole += ',';
      whole += record;
      std::string& out = reply.nextRecord();
      const std::size_t mark = out.size();
      out += "{\"cut\":true}";
      out.resize(mark);  // as the answer budget cuts a record back
      out += record;
      reply.recordDone();
    }
    whole += ']';
    ReplyText copy = reply;
    const Answer answer = std::move(copy).answer(200);
    if (whole.size() < kReplyPieceBytes) {
      EXPECT_EQ(answer.body, whole);  // one text, as a reply always was
    } else {
      EXPECT_EQ(answer.sharedBody.text(), whole);
    }
    const SharedBody body = std::move(reply).finish();
    EXPECT_EQ(body.text(), whole);
    EXPECT_EQ(body.size(), whole.size());
    EXPECT_EQ(body.ascii(), c.nonAsciiAt < 0);
    EXPECT_EQ(body.pieces().size(), whole.size() / kReplyPieceBytes + 1);
  }
}

}  // namespace
}  // namespace relay
