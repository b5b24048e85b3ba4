// The snapshot read from the registry's two sorted sets as Redis sends them, element by element.
#include "registry/redis/snapshot_reader.hpp"

#include <gtest/gtest.h>

#include "registry/snapshot_chunks.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;

// Builds a WallTime from microseconds, so an expected snapshot can be written with the same number
// its score text carries.
WallTime at(std::int64_t micros) {
  return WallTime{microseconds{micros}};
}

// Feeds a SnapshotReader in the order the test drives it. First comes the announced URL count and
// each URL of the order set. Then comes the stamp set's element count and each element with its
// running index: a URL, then its score. For example, two stamps give stamps(4) and indexes 0 to 3.
SnapshotReader::Read readOf(std::size_t announced, const std::vector<std::string>& order,
                            const std::vector<std::pair<std::string, std::string>>& stamps) {
  SnapshotReader reader;
  reader.urls(announced);
  for (const auto& url : order) reader.url(url);
  reader.stamps(2 * stamps.size());
  std::size_t index = 0;
  for (const auto& [url, score] : stamps) {
    reader.stampPart(index++, url);
    reader.stampPart(index++, score);
  }
  // finish is called on an rvalue, so the reader is given up and not used again.
  return std::move(reader).finish();
}

TEST(SnapshotReader, JoinsTheStampsToTheOrderByUrl) {
  // The stamps come in score order, not the order set's order. The result must still follow the
  // order set. URLs with no stamp are listed apart. Stamps with no URL are dropped. The announced
  // count may be smaller than the URLs that follow.
  const struct {
    const char* name;
    std::size_t announced;
    std::vector<std::string> order;
    std::vector<std::pair<std::string, std::string>> stamps;  // in score order
    ReceiverSnapshot expected;
    std::vector<std::string> unstamped;
  } cases[] = {
      {"stamps in another order",
       3,
       {"c", "a", "b"},
       {{"a", "5"}, {"b", "7"}, {"c", "9"}},
       ReceiverSnapshot{{"c", at(9)}, {"a", at(5)}, {"b", at(7)}},
       {}},
      {"an entry without a stamp, a stamp without an entry",
       3,
       {"a", "lost", "b"},
       {{"gone", "1"}, {"a", "2"}, {"b", "3"}},
       ReceiverSnapshot{{"a", at(2)}, {"b", at(3)}},
       {"lost"}},
      {"more URLs than announced",
       1,
       {"x", "y", "z"},
       {{"z", "1"}, {"y", "2"}, {"x", "3"}},
       ReceiverSnapshot{{"x", at(3)}, {"y", at(2)}, {"z", at(1)}},
       {}},
      {"scores as a double's text",
       2,
       {"far", "near"},
       {{"near", "1766012345123456"}, {"far", "1e+18"}},
       ReceiverSnapshot{{"far", at(1'000'000'000'000'000'000)}, {"near", at(1766012345123456)}},
       {}},
      {"URLs that differ in one character only",
       2,
       {"http://h/a", "http://h/A"},
       {{"http://h/A", "1"}, {"http://h/a", "2"}},
       ReceiverSnapshot{{"http://h/a", at(2)}, {"http://h/A", at(1)}},
       {}},
      {"empty sets", 0, {}, {}, ReceiverSnapshot{}, {}},
  };
  // SCOPED_TRACE names the failing case, because all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapshotReader::Read read = readOf(c.announced, c.order, c.stamps);
    EXPECT_EQ(read.snapshot, c.expected);
    EXPECT_EQ(read.unstamped, c.unstamped);
  }
}

TEST(SnapshotReader, KeepsTheSnapshotInChunkSizedPieces) {
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> stamps;
  // Gives two full chunks plus ten entries, so the snapshot must end in three pieces with ten URLs
  // in the last.
  const std::size_t entries = 2 * kSnapshotChunkEntries + 10;
  for (std::size_t i = 0; i < entries; ++i) {
    order.push_back("http://r:1/" + std::to_string(i));
    // Each URL's score is entries - i: URL 0 gets the largest score and the last URL gets 1.
    stamps.emplace_back(order.back(), std::to_string(entries - i));
  }
  const SnapshotReader::Read read = readOf(entries, order, stamps);
  ASSERT_EQ(read.snapshot.size(), entries);
  ASSERT_EQ(read.snapshot.pieces().size(), 3u);
  EXPECT_EQ(read.snapshot.pieces()[2].urls->size(), 10u);
  // Every 997th entry is checked, which crosses both piece boundaries. Positional indexing must
  // reach the right piece and keep each URL with its own stamp.
  for (std::size_t i = 0; i < entries; i += 997) {
    EXPECT_EQ(read.snapshot[i].first, order[i]);
    EXPECT_EQ(read.snapshot[i].second, at(static_cast<std::int64_t>(entries - i)));
  }
}

}  // namespace
}  // namespace relay
