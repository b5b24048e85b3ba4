#include "core/utc_stamp_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace relay {
namespace {

using std::chrono::microseconds;

// One writer over a run of points: each text must be the one utcTimestampText gives, whether the
// point falls in the second before it or not.
TEST(UtcStampWriter, WritesWhatUtcTimestampTextWrites) {
  const std::int64_t points[] = {
      1'700'000'000'123'456,  // microseconds shown
      1'700'000'000'999'999,  // same second
      1'700'000'000'000'000,  // same second, no fraction
      1'700'000'001'000'001,  // next second
      1'700'000'001'001'000,  // whole milliseconds
      1'699'999'999'999'999,  // back a second
      1'700'006'399'999'999,  // before midnight
      1'700'006'400'000'000,  // after midnight
      -1,                     // 1969-12-31T23:59:59.999999Z
      -1'000'000,
      -1'000'001,
      0,
      253'402'300'800'000'000,  // year 10000
      253'402'300'800'000'001,
      9'223'372'036'854'775'807,
  };
  UtcStampWriter writer;
  for (const std::int64_t us : points) {
    const WallTime t{microseconds{us}};
    std::string out = "x";
    writer.append(out, t);
    EXPECT_EQ(out, "x" + utcTimestampText(t)) << us;
  }
}

}  // namespace
}  // namespace relay
