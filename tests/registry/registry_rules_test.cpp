// The registry's rules through the Registry interface, for both implementations: the in-memory
// store and the shared registry on a real redis-server.
#include <gtest/gtest.h>

#include "registry/health_report.hpp"
#include "registry/registry_fixture.hpp"

namespace relay::test {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

constexpr std::int64_t kMinute = 60'000'000;

class RegistryRules : public ::testing::TestWithParam<RegistryKind>, public RegistryFixture {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  std::unique_ptr<Registry> make(std::int64_t threshold) {
    if (GetParam() == RegistryKind::memory) {
      return std::make_unique<ReceiverStore>(threshold, [this] { return now; });
    }
    redis_->command({"FLUSHALL"});
    return redisRegistry(redis_->url(), threshold);
  }

  Registration add(Registry& r, const std::string& url) { return run(r.registerUrl(url)); }
  ReceiverSnapshot pass(Registry& r) { return run(r.removeStaleAndSnapshot()); }
  std::vector<std::string> urls(const ReceiverSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& [url, stamped] : snapshot) out.push_back(url);
    return out;
  }

  static RedisServer* redis_;
};

RedisServer* RegistryRules::redis_ = nullptr;

TEST_P(RegistryRules, RefreshKeepsItsPlaceAndRestamps) {
  auto registry = make(10);
  EXPECT_EQ(add(*registry, "A"), Registration::added);
  EXPECT_EQ(add(*registry, "B"), Registration::added);
  const WallTime first = now;
  now += microseconds{5};
  EXPECT_EQ(add(*registry, "A"), Registration::refreshed);
  EXPECT_EQ(pass(*registry), (ReceiverSnapshot{{"A", first + microseconds{5}}, {"B", first}}));
  EXPECT_EQ(run(registry->count()), 2u);
  EXPECT_TRUE(loggedWith("Removing").empty());
}

TEST_P(RegistryRules, RemovingAUrlLogsNothingAndItsNextRegistrationGoesLast) {
  auto registry = make(10);
  for (const char* url : {"A", "B", "C"}) add(*registry, url);
  EXPECT_TRUE(run(registry->removeUrl("A")));
  EXPECT_FALSE(run(registry->removeUrl("A")));
  EXPECT_FALSE(run(registry->removeUrl("never")));
  EXPECT_EQ(run(registry->count()), 2u);
  EXPECT_EQ(urls(pass(*registry)), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(add(*registry, "A"), Registration::added);
  EXPECT_EQ(urls(pass(*registry)), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_NE(run(registry->healthReport()).text().find("\"A\""), std::string::npos);
  EXPECT_TRUE(loggedWith("Remov").empty());
}

TEST_P(RegistryRules, PassRemovesInRegistryOrderLogsEachOnceAndReaddedUrlsGoLast) {
  auto registry = make(0);
  for (const char* url : {"s1", "live1", "s2", "s3"}) add(*registry, url);
  now += minutes{1};
  add(*registry, "live1");
  add(*registry, "live2");
  EXPECT_EQ(urls(pass(*registry)), (std::vector<std::string>{"live1", "live2"}));
  EXPECT_EQ(loggedWith("Removing"),
            (std::vector<std::string>{"Removing stale client s1", "Removing stale client s2",
                                      "Removing stale client s3"}));
  EXPECT_EQ(add(*registry, "s1"), Registration::added);
  EXPECT_EQ(urls(pass(*registry)), (std::vector<std::string>{"live1", "live2", "s1"}));
  EXPECT_EQ(loggedWith("Removing").size(), 3u);
}

TEST_P(RegistryRules, StalenessBoundaries) {
  const struct {
    std::int64_t threshold;
    std::int64_t ageMicros;
    bool removed;
  } cases[] = {
      {10, 11 * kMinute - 1, false},  // 10 min 59.999999 s
      {10, 11 * kMinute, true},
      {0, kMinute - 1, false},
      {0, kMinute, true},
      {-1, 0, true},
      {-1, -kMinute + 1, true},  // stamped just under a minute in the future
      {-1, -kMinute, false},     // a full minute in the future: age -1 min is not > -1
      {-3, -3 * kMinute + 1, true},
      {-3, -3 * kMinute, false},
      {10, -30 * kMinute, false},  // clock set back: negative age
      {0, -kMinute, false},
      {INT64_MAX, INT64_MAX / 4, false},
      {INT64_MAX, INT64_MAX / 2, false},
      {INT64_MIN, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " age " << c.ageMicros);
    auto registry = make(c.threshold);
    const WallTime stamped = now;
    add(*registry, "http://r/");
    now = stamped + microseconds{c.ageMicros};
    EXPECT_EQ(pass(*registry).size(), c.removed ? 0u : 1u);
    now = stamped;
  }
}

TEST_P(RegistryRules, HealthReportHasTheExactFormat) {
  now = WallTime{microseconds{1'765'772'400'123'456}};
  auto registry = make(-7);
  add(*registry, "http://b:1/");
  now += microseconds{1'000};
  add(*registry, "http://a:1/");
  now = WallTime{microseconds{1'765'772'400'000'000}};
  add(*registry, "http://c:1/\"q\"\\\x01\xc3\xa9");
  EXPECT_EQ(
      run(registry->healthReport()).text(),
      R"({"ok":true,"stale_after_minutes":-7,"forward_to":{)"
      R"("http://b:1/":"2025-12-15T04:20:00.123456Z","http://a:1/":"2025-12-15T04:20:00.124456Z",)"
      R"("http://c:1/\"q\"\\\u0001)"
      "\xc3\xa9"
      R"(":"2025-12-15T04:20:00.000Z"}})");
  EXPECT_EQ(run(registry->healthReport()).text(), run(registry->healthReport()).text());
  EXPECT_TRUE(loggedWith("Removing").empty());  // the report runs no pass
}

// Under a receiver bound a new URL is refused once the registry is full, in the same step as the
// check (two relays on one Redis cannot both take the last place); known URLs still refresh.
TEST_P(RegistryRules, ReceiverBoundRefusesNewUrlsOnly) {
  auto registry = make(10);
  registry->limitReceivers(2);
  const struct {
    const char* url;
    Registration expected;
  } steps[] = {
      {"http://a:1/", Registration::added},   {"http://b:1/", Registration::added},
      {"http://c:1/", Registration::refused}, {"http://a:1/", Registration::refreshed},
      {"http://c:1/", Registration::refused},
  };
  for (const auto& step : steps) EXPECT_EQ(add(*registry, step.url), step.expected) << step.url;
  EXPECT_EQ(urls(pass(*registry)), (std::vector<std::string>{"http://a:1/", "http://b:1/"}));
}

INSTANTIATE_TEST_SUITE_P(Both, RegistryRules,
                         ::testing::Values(RegistryKind::memory, RegistryKind::redis),
                         [](const auto& info) {
                           return info.param == RegistryKind::memory ? "Memory" : "Redis";
                         });

}  // namespace
}  // namespace relay::test
