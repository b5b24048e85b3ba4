#include "registry/receiver_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

// A store whose clock the test moves, and the messages of the records it logs.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setRootListener([this](const LogRecord& r) { logged.emplace_back(r.message); });
  }
  void TearDown() override { setRootListener(nullptr); }

  ReceiverStore makeStore(std::int64_t threshold) {
    return ReceiverStore(threshold, [this] { return now; });
  }
  std::vector<std::string> urls(const ReceiverStore& store) {
    std::vector<std::string> out;
    for (const auto& [url, stamped] : store.snapshot()) out.push_back(url);
    return out;
  }

  WallTime now{microseconds{1'700'000'000'000'000}};
  std::vector<std::string> logged;
};

TEST_F(StoreFixture, RefreshKeepsPositionAndRestamps) {
  ReceiverStore store = makeStore(10);
  store.addOrRefresh("A");
  store.addOrRefresh("B");
  const WallTime first = now;
  now += microseconds{5};
  store.addOrRefresh("A");
  const ReceiverSnapshot snap = store.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "A");
  EXPECT_EQ(snap[0].second, first + microseconds{5});
  EXPECT_EQ(snap[1].first, "B");
  EXPECT_EQ(snap[1].second, first);
  EXPECT_TRUE(logged.empty());
}

TEST_F(StoreFixture, UrlsAreExactTextKeys) {
  ReceiverStore store = makeStore(10);
  for (const char* url : {"http://a:1/x", "http://A:1/x", "http://a:1/x/", "http://a:01/x"}) {
    store.addOrRefresh(url);
  }
  EXPECT_EQ(store.size(), 4u);
}

// The staleness boundaries are in the registry's rules (registry_rules_test.cpp), one table run
// against this store and against the shared registry.

TEST_F(StoreFixture, PassRemovesInRegistryOrderAndLogsEachAfterItsRemoval) {
  ReceiverStore store = makeStore(0);
  store.addOrRefresh("s1");
  store.addOrRefresh("live1");
  store.addOrRefresh("s2");
  store.addOrRefresh("s3");
  now += minutes{1};
  store.addOrRefresh("live1");
  store.addOrRefresh("live2");
  std::vector<std::size_t> sizesAtLog;
  setRootListener([&](const LogRecord& r) {
    logged.emplace_back(r.message);
    sizesAtLog.push_back(store.size());
  });
  store.removeStale();
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Removing stale client s1", "Removing stale client s2",
                                      "Removing stale client s3"}));
  EXPECT_EQ(sizesAtLog, (std::vector<std::size_t>{4, 3, 2}));
  EXPECT_EQ(urls(store), (std::vector<std::string>{"live1", "live2"}));

  // A removed URL that registers again goes to the end.
  store.addOrRefresh("s1");
  EXPECT_EQ(urls(store), (std::vector<std::string>{"live1", "live2", "s1"}));
}

TEST_F(StoreFixture, PassOverNothingStaleChangesAndLogsNothing) {
  ReceiverStore store = makeStore(10);
  store.removeStale();
  store.addOrRefresh("a");
  store.removeStale();
  EXPECT_EQ(urls(store), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(StoreFixture, RemovalRecordEscapesControlCharacters) {
  ReceiverStore store = makeStore(0);
  store.addOrRefresh("http://a/\r\n2026 INFO forged");
  now += minutes{2};
  store.removeStale();
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Removing stale client http://a/\\r\\n2026 INFO forged"}));
}

TEST_F(StoreFixture, SnapshotIsIndependent) {
  ReceiverStore store = makeStore(0);
  EXPECT_TRUE(store.snapshot().empty());
  store.addOrRefresh("a");
  ReceiverSnapshot snap = store.snapshot();
  store.addOrRefresh("b");
  now += minutes{5};
  store.addOrRefresh("b");
  store.removeStale();  // removes a
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].first, "a");
  snap.clear();
  EXPECT_EQ(urls(store), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace relay
