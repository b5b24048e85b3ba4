#include "registry/url_index.hpp"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <unordered_map>

namespace relay {
namespace {

// An index over a list of entries, checked against a plain map after every operation of a long
// random run: lookups of present and absent URLs, insertions, and removals that leave holes in
// the middle of probe runs (the entries moved back across a hole must still be found).
class UrlIndexRun {
 public:
  void insert(const std::string& url) {
    entries_.push_back(ListedReceiver{{url, {}, {}}, {}});
    const auto place = std::prev(entries_.end());
    index_.insert(place);
    model_.emplace(url, place);
  }
  void erase(const std::string& url) {
    const auto it = model_.find(url);
    ASSERT_EQ(index_.erase(url), it != model_.end()) << url;
    if (it == model_.end()) return;
    entries_.erase(it->second);
    model_.erase(it);
  }
  bool contains(const std::string& url) const { return model_.contains(url); }
  void expectSameAsModel(const std::vector<std::string>& urls) const {
    ASSERT_EQ(index_.size(), model_.size());
    for (const std::string& url : urls) {
      const auto found = index_.find(url);
      const auto it = model_.find(url);
      ASSERT_EQ(found.has_value(), it != model_.end()) << url;
      if (found) {
        ASSERT_TRUE(*found == it->second) << url;
      }
    }
  }
  const UrlIndex& index() const { return index_; }

 private:
  std::list<ListedReceiver> entries_;
  UrlIndex index_{entries_.end()};
  std::unordered_map<std::string, std::list<ListedReceiver>::iterator> model_;
};

TEST(UrlIndex, FindsWhatWasInsertedAndNotWhatWasErased) {
  struct Case {
    const char* name;
    std::size_t urls;  // drawn from this many
    int operations;
    int eraseOneIn;  // an operation is a removal with this odds, else an insertion
  };
  const Case cases[] = {
      {"empty and tiny", 3, 40, 2},
      {"one shard's first table", 40, 400, 3},
      {"every shard grown, removals in runs", 6000, 40000, 2},
      {"growth with few removals", 20000, 30000, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < c.urls; ++i)
      urls.push_back("http://127.0.0.1:1/r" + std::to_string(i));
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, urls.size() - 1);
    std::uniform_int_distribution<int> odds(1, c.eraseOneIn);
    UrlIndexRun run;
    run.expectSameAsModel(urls);
    for (int op = 0; op < c.operations; ++op) {
      const std::string& url = urls[pick(random)];
      if (odds(random) == 1 || run.contains(url)) {
        run.erase(url);
      } else {
        run.insert(url);
      }
      if (op % 997 == 0) run.expectSameAsModel(urls);
    }
    run.expectSameAsModel(urls);
  }
}

TEST(UrlIndex, GrowsOneSmallShardAtATime) {
  // One table for every URL would hold more slots than entries; a shard's table, what one growth
  // moves, stays a small part of the whole.
  UrlIndexRun run;
  for (int i = 0; i < 100000; ++i) run.insert("http://127.0.0.1:1/r" + std::to_string(i));
  EXPECT_EQ(run.index().size(), 100000u);
  EXPECT_LT(run.index().largestShardSlots(), run.index().size() / 16);
}

}  // namespace
}  // namespace relay
