#include "wire/health.hpp"

#include <gtest/gtest.h>

namespace relay::wire {
namespace {

TEST(Health, WrittenReadsBackEqual) {
  const WallTime at{std::chrono::microseconds{1'741'334'703'123'000}};
  const WallTime later{std::chrono::microseconds{1'741'334'703'123'456}};
  const struct {
    std::int64_t minutes;
    std::vector<std::pair<std::string, WallTime>> entries;
    Health health;
  } cases[] = {
      {10, {}, {10, {}}},
      {-1,
       {{"http://a:1/n", at}, {"http://b\"\xC3\xA9:2/n", later}},
       {-1,
        {{"http://a:1/n", "2025-03-07T08:05:03.123Z"},
         {"http://b\"\xC3\xA9:2/n", "2025-03-07T08:05:03.123456Z"}}}},
  };
  for (const auto& c : cases) {
    HealthReportText report(c.minutes, c.entries.size());
    for (const auto& [url, stamped] : c.entries) report.add(url, stamped);
    const std::string written = std::move(report).finish();
    EXPECT_EQ(readHealth(written), c.health) << written;
  }
}

TEST(ReadHealth, NeedsAWholeNumberOfMinutes) {
  for (const char* text : {"", "[]", R"({"ok":true})", R"({"stale_after_minutes":"10"})",
                           R"({"stale_after_minutes":1.5})", R"({"stale_after_minutes":)"}) {
    EXPECT_EQ(readHealth(text), std::nullopt) << text;
  }
  EXPECT_EQ(readHealth(R"({"stale_after_minutes":3,"forward_to":{"u":1,"v":"t"}})"),
            (Health{3, {{"v", "t"}}}));
}

}  // namespace
}  // namespace relay::wire
