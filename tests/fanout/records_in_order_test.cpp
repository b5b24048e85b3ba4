// Records of deliveries that end in any order go into the reply in the snapshot's order; what is
// held for a predecessor is counted, and given back once it is written.
#include "fanout/records_in_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

std::string recordOf(std::size_t position) {
  return "{\"n\":" + std::to_string(position) + "}";
}

TEST(RecordsInOrder, AnyEndingOrderGivesTheSnapshotsOrder) {
  const struct {
    const char* what;
    std::vector<std::size_t> ends;  // positions, in the order their deliveries end
    std::vector<std::size_t> held;  // records held after each one
  } cases[] = {
      {"in order", {0, 1, 2, 3}, {0, 0, 0, 0}},
      {"reverse", {3, 2, 1, 0}, {1, 2, 3, 0}},
      {"the first one last", {1, 2, 3, 0}, {1, 2, 3, 0}},
      {"pairs swapped", {1, 0, 3, 2}, {1, 0, 1, 0}},
      {"one slow in the middle", {0, 2, 3, 1}, {0, 1, 2, 0}},
      {"one receiver", {0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyText reply;
    RecordsInOrder inOrder(reply);
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      inOrder.add(c.ends[i], recordOf(c.ends[i]));
      EXPECT_EQ(inOrder.held(), c.held[i]) << "after position " << c.ends[i];
      EXPECT_EQ(inOrder.heldBytes() > 0, c.held[i] > 0);
    }
    EXPECT_EQ(inOrder.written(), c.ends.size());
    std::string expected = "[";
    for (std::size_t p = 0; p < c.ends.size(); ++p) expected += (p ? "," : "") + recordOf(p);
    EXPECT_EQ(std::move(reply).answer(200).body, expected + "]");
  }
}

// A reply larger than one piece, its first record last: every record is held, then all are
// written, and the pieces hold the same array.
TEST(RecordsInOrder, ARecordHeldBehindManyLargeOnesIsWrittenInItsPlace) {
  constexpr std::size_t kRecords = 3000;
  const std::string large(1000, 'x');
  ReplyText reply;
  RecordsInOrder inOrder(reply);
  std::string expected = "[";
  for (std::size_t p = 0; p < kRecords; ++p) {
    expected += (p ? "," : "") + recordOf(p) + large;
  }
  for (std::size_t p = 1; p < kRecords; ++p) inOrder.add(p, recordOf(p) + large);
  EXPECT_EQ(inOrder.written(), 0u);
  EXPECT_GE(inOrder.heldBytes(), (kRecords - 1) * large.size());
  inOrder.add(0, recordOf(0) + large);
  EXPECT_EQ(inOrder.heldBytes(), 0u);
  const SharedBody body = std::move(reply).finish();
  EXPECT_GT(body.pieces().size(), 1u);
  EXPECT_EQ(body.text(), expected + "]");
}

}  // namespace
}  // namespace relay
