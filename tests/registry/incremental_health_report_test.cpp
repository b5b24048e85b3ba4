#include "registry/incremental_health_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "http/run_awaitable.hpp"
#include "registry/health_report.hpp"
#include "registry/receiver_store.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

class IncrementalHealthReportTest : public testing::Test {
 protected:
  IncrementalHealthReportTest() {
    setRootListener([](const LogRecord&) {});
  }
  ~IncrementalHealthReportTest() override { setRootListener(nullptr); }

  static SharedBody report(ReceiverStore& store) {
    return test::runAwaitable(store.healthReport());
  }

  // The kept report against one built whole for the registry as it is now: the same bytes, and
  // the same answer to whether a charset must be named.
  static void expectWhole(ReceiverStore& store, const std::string& what) {
    const SharedBody body = report(store);
    const std::string whole = healthReportJson(store);
    ASSERT_EQ(body.text(), whole) << what;
    EXPECT_EQ(body.size(), whole.size()) << what;
    EXPECT_EQ(body.ascii(), isAscii(whole)) << what;
  }

  WallTime now{microseconds{1'765'772'400'123'456}};
};

// Every kind of change, under chunk sizes that cut the entries one per chunk, a few per chunk,
// and all in one chunk: after each step the report is the one built whole.
TEST_F(IncrementalHealthReportTest, EqualsTheWholeReportAfterEveryChange) {
  for (const std::size_t chunkBytes :
       {std::size_t{1}, std::size_t{100}, std::size_t{250}, kHealthReportChunkBytes}) {
    SCOPED_TRACE(testing::Message() << "chunk bytes " << chunkBytes);
    now = WallTime{microseconds{1'765'772'400'123'456}};
    ReceiverStore store(
        1, [this] { return now; }, chunkBytes);
    const struct {
      const char* what;
      std::function<void()> change;
    } steps[] = {
        {"empty", [] {}},
        {"one receiver", [&] { store.addOrRefresh("http://a:1/x"); }},
        {"appends",
         [&] {
           for (const char* url : {"http://b:1/", "http://c:1/\"q\"\\\x01", "http://d\xC3\xA9:1/",
                                   "http://e:1/", "http://f:1/", "http://g:1/"}) {
             now += microseconds{1};
             store.addOrRefresh(url);
           }
         }},
        {"refresh in the middle keeps its place, its time text shorter",
         [&] {
           now = WallTime{microseconds{1'765'772'401'000'000}};
           store.addOrRefresh("http://c:1/\"q\"\\\x01");
         }},
        {"refresh of the first and of the last, their time texts longer",
         [&] {
           now += microseconds{7};
           store.addOrRefresh("http://a:1/x");
           store.addOrRefresh("http://g:1/");
         }},
        {"stale removal of all but two, spread over the chunks",
         [&] {
           now += minutes{2};
           store.addOrRefresh("http://b:1/");
           store.addOrRefresh("http://f:1/");
           now += minutes{1};
           store.removeStale();
         }},
        {"a removed URL registers again and goes to the end",
         [&] { store.addOrRefresh("http://a:1/x"); }},
        {"several changes before the next report",
         [&] {
           store.addOrRefresh("http://h:1/");
           store.addOrRefresh("http://b:1/");
           store.addOrRefresh("http://i\xE2\x82\xAC:1/");
         }},
        {"the first receivers removed, the newest kept",
         [&] {
           now += minutes{2};
           store.addOrRefresh("http://i\xE2\x82\xAC:1/");
           now += minutes{1};
           store.removeStale();
         }},
        {"all removed",
         [&] {
           now += minutes{5};
           store.removeStale();
         }},
        {"appended to an emptied registry", [&] { store.addOrRefresh("http://j:1/"); }},
    };
    for (const auto& step : steps) {
      step.change();
      expectWhole(store, step.what);
    }
  }
}

// Registrations, refreshes and removal passes in a seeded random order, the report asked for after
// some of them: chunks fill, empty, and join in every order.
TEST_F(IncrementalHealthReportTest, EqualsTheWholeReportThroughARandomHistory) {
  ReceiverStore store(
      0, [this] { return now; }, 300);
  std::mt19937 random(20261215);
  for (int step = 0; step < 3'000; ++step) {
    const unsigned pick = random() % 100;
    if (pick < 70) {
      store.addOrRefresh("http://r:1/" + std::to_string(random() % 80));
    } else if (pick < 95) {
      now += microseconds{random() % 20'000'000};
    } else {
      store.removeStale();
    }
    if (random() % 3 == 0) {
      expectWhole(store, "step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
}

// A change builds again only the chunk it touches: the other pieces of the next report are the
// very texts of the one before. A report given out stays as it was while the registry changes.
TEST_F(IncrementalHealthReportTest, AChangeRebuildsOnlyItsChunkAndEarlierReportsStay) {
  ReceiverStore store(1, [this] { return now; });
  for (int i = 0; i < 5'000; ++i) store.addOrRefresh("http://10.0.0.1:8080/r" + std::to_string(i));
  const SharedBody before = report(store);
  const std::string beforeText = before.text();
  ASSERT_GT(before.pieces().size(), 4u);  // head, several chunks, tail

  const struct {
    const char* what;
    std::function<void()> change;
    std::size_t changedPiece;  // index into the pieces: 1 the first chunk, size - 2 the last
  } cases[] = {
      {"append", [&] { store.addOrRefresh("http://10.0.0.1:8080/new"); }, 0},
      {"refresh of the first receiver", [&] { store.addOrRefresh("http://10.0.0.1:8080/r0"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedBody earlier = report(store);
    now += microseconds{1'500};
    c.change();
    const SharedBody later = report(store);
    ASSERT_EQ(later.text(), healthReportJson(store));
    ASSERT_EQ(later.pieces().size(), earlier.pieces().size());
    const std::size_t changed = c.changedPiece == 0 ? later.pieces().size() - 2 : c.changedPiece;
    for (std::size_t i = 0; i < later.pieces().size(); ++i) {
      if (i == changed) {
        EXPECT_NE(later.pieces()[i].data(), earlier.pieces()[i].data()) << "piece " << i;
      } else {
        EXPECT_EQ(later.pieces()[i].data(), earlier.pieces()[i].data()) << "piece " << i;
      }
    }
  }
  now += minutes{5};
  store.removeStale();
  EXPECT_EQ(report(store).text(), healthReportJson(store));
  EXPECT_EQ(before.text(), beforeText);
}

}  // namespace
}  // namespace relay
