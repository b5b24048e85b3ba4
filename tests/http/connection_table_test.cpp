#include "http/connection_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

using State = ConnectionTable::State;

// A table whose closers note the connection's name.
struct Fixture {
  ConnectionTable table;
  std::vector<std::string> closed;
  std::map<std::string, ConnectionTable::Place> places;

  void enter(const std::string& name, const std::string& source = "") {
    places.emplace(name, table.enter(source, [this, name] { closed.push_back(name); }));
  }
  void set(const std::string& name, State state) { places.at(name).set(state); }
  // Closes until every connection left is busy.
  std::vector<std::string> closeAll() {
    while (table.closeOne()) {
    }
    return closed;
  }
};

TEST(ConnectionTable, ClosesIdleConnectionsFirstThenThoseWaitingForTheirFirstRequest) {
  Fixture f;
  f.enter("waiting 1");
  f.enter("waiting 2");
  f.enter("kept 1");
  f.enter("kept 2");
  f.enter("busy");
  f.enter("kept again");
  // Each kept-alive connection served a request and now waits for the next; "kept again" went
  // idle first, then served another request, so it has been idle the shortest time.
  for (const char* name : {"kept 1", "kept 2", "busy", "kept again"}) f.set(name, State::kBusy);
  f.set("kept again", State::kIdle);
  f.set("kept 2", State::kIdle);
  f.set("kept 1", State::kIdle);
  f.set("kept again", State::kBusy);
  f.set("kept again", State::kIdle);
  EXPECT_EQ(f.table.size(), 6u);

  EXPECT_EQ(f.closeAll(),
            (std::vector<std::string>{"kept 2", "kept 1", "kept again", "waiting 1", "waiting 2"}));
  EXPECT_EQ(f.table.size(), 1u) << "the busy connection stays";

  // A closed connection has left: its session going, or telling a state, changes nothing.
  f.set("waiting 1", State::kIdle);
  f.places.erase("waiting 1");
  EXPECT_EQ(f.table.size(), 1u);
  EXPECT_FALSE(f.table.closeOne());

  // The busy one waits for its next request: now it can be closed.
  f.set("busy", State::kIdle);
  EXPECT_TRUE(f.table.closeOne());
  EXPECT_EQ(f.closed.back(), "busy");
  EXPECT_EQ(f.table.size(), 0u);
}

TEST(ConnectionTable, CountsTheConnectionsOfEachSource) {
  Fixture f;
  f.enter("a1", "192.0.2.1");
  f.enter("b", "192.0.2.2");
  f.enter("a2", "192.0.2.1");
  f.enter("unnamed");
  EXPECT_EQ(f.table.from("192.0.2.1"), 2u);
  EXPECT_EQ(f.table.from("192.0.2.2"), 1u);
  EXPECT_EQ(f.table.from(""), 0u) << "an empty source is counted in none";
  EXPECT_EQ(f.table.from("192.0.2.3"), 0u);

  ASSERT_TRUE(f.table.closeOne());  // a1, the oldest waiting
  EXPECT_EQ(f.table.from("192.0.2.1"), 1u);
  f.places.erase("a2");  // its session went
  EXPECT_EQ(f.table.from("192.0.2.1"), 0u);
  f.places.erase("b");
  EXPECT_EQ(f.table.from("192.0.2.2"), 0u);
  EXPECT_EQ(f.table.size(), 1u);
}

TEST(ConnectionTable, APlaceMovedKeepsItsConnection) {
  ConnectionTable table;
  int closed = 0;
  std::optional<ConnectionTable::Place> moved;
  {
    ConnectionTable::Place place = table.enter("192.0.2.1", [&] { ++closed; });
    moved.emplace(std::move(place));
  }
  EXPECT_EQ(table.size(), 1u);
  moved->set(State::kIdle);
  ConnectionTable::Place other = table.enter("192.0.2.1", [] {});
  other = std::move(*moved);  // `other`'s own connection leaves
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.from("192.0.2.1"), 1u);
  EXPECT_TRUE(table.closeOne());
  EXPECT_EQ(closed, 1);
}

TEST(ConnectionRoom, KeepsTheReserveButNeverMoreThanHalfTheLimit) {
  const struct {
    std::size_t limit;
    std::size_t reserved;
    std::size_t room;
  } cases[] = {
      {20'000, 8'064, 11'936},
      {1'048'576, 8'064, 1'040'512},
      {1'024, 8'064, 512},
      {15, 8'064, 8},
      {1, 64, 1},
      {0, 64, 0},
      {100, 0, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionRoom(c.limit, c.reserved), c.room) << c.limit << " " << c.reserved;
  }
}

}  // namespace
}  // namespace relay
