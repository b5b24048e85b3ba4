#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace relay {
namespace {

TEST(GracePeriod, SettingValues) {
  using std::chrono::seconds;
  const struct {
    std::int64_t setting;
    std::optional<seconds> period;
  } cases[] = {
      {60, seconds(60)},
      {1, seconds(1)},
      {0, seconds(0)},     // none: cut at once
      {-1, std::nullopt},  // no limit
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {100LL * 366 * 24 * 3600, seconds(100LL * 366 * 24 * 3600)},
      // Longer than a timer can hold: no limit, instead of an overflow into the past.
      {100LL * 366 * 24 * 3600 + 1, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gracePeriod(c.setting), c.period) << c.setting;
  }
}

}  // namespace
}  // namespace relay
