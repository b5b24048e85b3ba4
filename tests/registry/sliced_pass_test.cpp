// The in-memory registry's pass, snapshot and health report in slices, with other requests run
// between the slices: whatever runs there, the outcome is the one of the whole pass followed by
// those requests, each health report shows the registry before or after the pass, never half of
// it, and snapshots taken one after another share the pieces of the registry that did not change.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "registry/health_report.hpp"
#include "registry/registry_fixture.hpp"

namespace relay::test {
namespace {

using std::chrono::minutes;

std::vector<std::string> urlsOf(const ReceiverSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& [url, stamped] : snapshot) out.push_back(url);
  return out;
}

class SlicedPass : public ::testing::Test, public RegistryFixture {
 protected:
  // Two entries a slice: a pass over a few entries waits many times.
  ReceiverStore makeStore(std::int64_t threshold, std::size_t slice = 2) {
    return ReceiverStore(
        threshold, [this] { return now; }, 64, slice);
  }

  // Runs `task` on the loop; the lambda is kept, as its coroutine reads its captures.
  void spawn(std::function<boost::asio::awaitable<void>()> task) {
    tasks_.push_back(std::move(task));
    boost::asio::co_spawn(io, tasks_.back()(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  boost::asio::awaitable<void> yield() {
    co_await boost::asio::post(io, boost::asio::use_awaitable);
  }

  std::list<std::function<boost::asio::awaitable<void>()>> tasks_;
};

// Stale and live entries mixed; while the pass runs, a stale entry and a live one register again,
// a new one registers and health reports are asked without pause. The snapshot, the removal
// records, the registry afterwards and every report are those of the whole pass, then the
// registrations in the order they came.
TEST_F(SlicedPass, RequestsBetweenSlicesSeeTheWholePassOrNone) {
  const std::vector<std::string> initial = {"s1", "live1", "s2",    "s3", "live2",
                                            "s4", "s5",    "live3", "s6"};
  const std::vector<std::string> during = {"s2", "new1", "live1", "s1"};

  // The stale entries registered a minute before the live ones, all in the order of `initial`;
  // the reference takes the same steps one after another and never waits.
  ReceiverStore orderedReference(0, [this] { return now; });
  ReceiverStore ordered = makeStore(0);
  const WallTime early = now;
  now += minutes{1};
  for (const auto& url : initial) {
    const WallTime saved = now;
    if (!url.starts_with("live")) now = early;
    orderedReference.addOrRefresh(url);
    ordered.addOrRefresh(url);
    now = saved;
  }
  const std::string reportBefore = healthReportJson(orderedReference);
  orderedReference.removeStale();
  const ReceiverSnapshot expectedSnapshot = orderedReference.snapshot();
  std::set<std::string> reportsAllowed = {reportBefore, healthReportJson(orderedReference)};
  for (const auto& url : during) {
    orderedReference.addOrRefresh(url);
    reportsAllowed.insert(healthReportJson(orderedReference));
  }
  const std::vector<std::string> removalsExpected = {
      "Removing stale client s1", "Removing stale client s2", "Removing stale client s3",
      "Removing stale client s4", "Removing stale client s5", "Removing stale client s6"};

  logged.clear();  // the reference's own records
  bool passDone = false;
  int turnsDuringPass = 0;
  ReceiverSnapshot got;
  spawn([&]() -> boost::asio::awaitable<void> {
    got = co_await ordered.removeStaleAndSnapshot();
    passDone = true;
  });
  spawn([&]() -> boost::asio::awaitable<void> {
    while (!passDone) {
      ++turnsDuringPass;
      co_await yield();
    }
  });
  int registered = 0;
  for (const auto& url : during) {
    spawn([&, url]() -> boost::asio::awaitable<void> {
      co_await ordered.registerUrl(url);
      ++registered;
    });
  }
  std::vector<std::string> reports;
  spawn([&]() -> boost::asio::awaitable<void> {
    while (registered < static_cast<int>(during.size())) {
      reports.push_back((co_await ordered.healthReport()).text());
      co_await yield();
    }
  });
  ASSERT_TRUE(runUntil([&] { return passDone && registered == 4; }));
  io.run_for(std::chrono::milliseconds(50));

  EXPECT_GT(turnsDuringPass, 3) << "the pass did not let the loop run";
  EXPECT_EQ(got, expectedSnapshot);
  EXPECT_EQ(urlsOf(got), (std::vector<std::string>{"live1", "live2", "live3"}));
  EXPECT_EQ(loggedWith("Removing"), removalsExpected);
  EXPECT_EQ(urlsOf(ordered.snapshot()), urlsOf(orderedReference.snapshot()));
  EXPECT_EQ(healthReportJson(ordered), healthReportJson(orderedReference));
  ASSERT_FALSE(reports.empty());
  for (const auto& report : reports) EXPECT_TRUE(reportsAllowed.contains(report)) << report;
}

// Passes queue behind each other and behind nothing else: a registration asked during the first
// pass lands before a second pass asked after it, so the second snapshot holds it.
TEST_F(SlicedPass, PassesAndRegistrationsTakeTurnsInTheOrderAsked) {
  ReceiverStore store = makeStore(10);
  for (int i = 0; i < 9; ++i) store.addOrRefresh("r" + std::to_string(i));
  std::vector<std::string> order;
  ReceiverSnapshot first, second;
  spawn([&]() -> boost::asio::awaitable<void> {
    first = co_await store.removeStaleAndSnapshot();
    order.push_back("first pass");
  });
  spawn([&]() -> boost::asio::awaitable<void> {
    co_await store.registerUrl("late");
    order.push_back("late");
  });
  spawn([&]() -> boost::asio::awaitable<void> {
    second = co_await store.removeStaleAndSnapshot();
    order.push_back("second pass");
  });
  ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first pass", "late", "second pass"}));
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(second.size(), 10u);
  EXPECT_EQ(second[9].first, "late");
}

// A health report built a chunk at a time while registrations, refreshes and a removal pass
// change the registry between its steps is, when it comes, the report of the registry then.
TEST_F(SlicedPass, HealthReportBuiltInStepsIsCurrentWhenItComes) {
  ReceiverStore store = makeStore(0, 1);  // one report chunk of 64 bytes a step
  for (int i = 0; i < 40; ++i) store.addOrRefresh("http://r:1/" + std::to_string(i));
  now += minutes{1};
  for (int i = 0; i < 40; i += 3) store.addOrRefresh("http://r:1/" + std::to_string(i));
  int checked = 0;
  bool stop = false;
  bool stopped = false;
  spawn([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      const SharedBody report = co_await store.healthReport();
      EXPECT_EQ(report.text(), healthReportJson(store)) << "report " << i;
      ++checked;
    }
    stop = true;
  });
  spawn([&]() -> boost::asio::awaitable<void> {
    for (int i = 40; !stop; ++i) {
      co_await store.registerUrl("http://r:1/" + std::to_string(i % 50));
      if (i % 17 == 0) co_await store.removeStaleAndSnapshot();
      co_await yield();
    }
    stopped = true;
  });
  ASSERT_TRUE(runUntil([&] { return checked == 5 && stopped; }));
}

// Snapshots share what did not change: the same URL lists while no entry came or went, new
// times only for the chunk of a refreshed entry, a new list only for the chunk that changed.
// Each snapshot keeps its own content whatever happens later, and one that reads itself once
// may let go of what lies behind it.
TEST_F(SlicedPass, SnapshotsShareTheChunksThatDidNotChange) {
  ReceiverStore store = makeStore(10, 4);  // chunks of four entries
  for (int i = 0; i < 10; ++i) store.addOrRefresh("r" + std::to_string(i));
  const ReceiverSnapshot a = run(store.removeStaleAndSnapshot());
  const ReceiverSnapshot b = run(store.removeStaleAndSnapshot());
  ASSERT_EQ(a.pieces().size(), 3u);
  ASSERT_EQ(b.pieces().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.pieces()[i].urls, b.pieces()[i].urls) << i;
    EXPECT_EQ(a.pieces()[i].stamps, b.pieces()[i].stamps) << i;
  }

  now += std::chrono::microseconds{7};
  store.addOrRefresh("r5");  // the second chunk
  store.addOrRefresh("r10");
  const ReceiverSnapshot c = run(store.removeStaleAndSnapshot());
  ASSERT_EQ(c.pieces().size(), 3u);
  EXPECT_EQ(c.pieces()[0].urls, a.pieces()[0].urls);
  EXPECT_EQ(c.pieces()[0].stamps, a.pieces()[0].stamps);
  EXPECT_EQ(c.pieces()[1].urls, a.pieces()[1].urls);
  EXPECT_NE(c.pieces()[1].stamps, a.pieces()[1].stamps);
  EXPECT_NE(c.pieces()[2].urls, a.pieces()[2].urls);
  EXPECT_EQ(c.size(), 11u);
  EXPECT_EQ(c[5].second, now);
  EXPECT_EQ(c[10].first, "r10");
  EXPECT_EQ(a.size(), 10u);  // the earlier snapshots are unchanged
  EXPECT_EQ(a[5].second, now - std::chrono::microseconds{7});
  EXPECT_EQ(urlsOf(b), urlsOf(a));
}

// A snapshot read once lets go of the pieces behind the reader; once no snapshot holds a chunk's
// lists they are gone, and the next snapshot builds them again, equal.
TEST_F(SlicedPass, PiecesGoWithTheLastSnapshotThatHoldsThem) {
  ReceiverStore store = makeStore(10, 4);
  for (int i = 0; i < 10; ++i) store.addOrRefresh("r" + std::to_string(i));
  std::weak_ptr<const ReceiverSnapshot::Urls> firstUrls;
  std::vector<std::string> seen;
  {
    ReceiverSnapshot read = run(store.removeStaleAndSnapshot());
    const ReceiverSnapshot shared = run(store.removeStaleAndSnapshot());
    firstUrls = read.pieces()[0].urls;
    for (auto at = read.begin(); at != read.end(); ++at) {
      read.releaseBefore(at);
      seen.push_back((*at).first);
    }
    EXPECT_EQ(read.pieces()[0].urls, nullptr);
    EXPECT_EQ(read.pieces()[1].urls, nullptr);
    EXPECT_NE(read.pieces()[2].urls, nullptr);  // the reader is still there
    EXPECT_FALSE(firstUrls.expired());          // `shared` holds it
    EXPECT_EQ(urlsOf(shared), seen);
  }
  EXPECT_TRUE(firstUrls.expired());
  EXPECT_EQ(urlsOf(run(store.removeStaleAndSnapshot())), seen);
}

// Many passes removing entries from every part of a larger registry, with registrations in
// between: the chunks are joined and dropped as they empty, and every snapshot stays equal to the
// registry's entries in order.
TEST_F(SlicedPass, ChunksFollowRemovalsAndJoins) {
  ReceiverStore store = makeStore(0, 8);
  ReceiverStore reference(0, [this] { return now; });
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 60; ++i) {
      if ((i + round) % (round + 2) != 0) continue;
      const std::string url = "u" + std::to_string(i);
      store.addOrRefresh(url);
      reference.addOrRefresh(url);
    }
    const ReceiverSnapshot got = run(store.removeStaleAndSnapshot());
    reference.removeStale();
    EXPECT_EQ(urlsOf(got), urlsOf(reference.snapshot())) << "round " << round;
    now += std::chrono::seconds{25};
  }
  now += minutes{5};
  EXPECT_TRUE(run(store.removeStaleAndSnapshot()).empty());
  EXPECT_EQ(run(store.count()), 0u);
}

}  // namespace
}  // namespace relay::test
