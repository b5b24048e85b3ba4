// The once-a-minute gate of failure records.
#include "core/source_minute_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace relay {
namespace {

TEST(SourceMinuteGate, OnceAMinutePerSourceWithinABoundedTable) {
  SourceMinuteGate gate;
  const auto start = SourceMinuteGate::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(gate.admit("10.0.0.1", start));
  EXPECT_FALSE(gate.admit("10.0.0.1", start + std::chrono::seconds(59)));
  EXPECT_TRUE(gate.admit("10.0.0.2", start + std::chrono::seconds(59)));
  EXPECT_TRUE(gate.admit("10.0.0.1", start + std::chrono::seconds(60)));

  // A full table of sources seen within the minute admits no new one until they age out.
  SourceMinuteGate full;
  for (std::size_t i = 0; i < SourceMinuteGate::kMaxSources; ++i) {
    ASSERT_TRUE(full.admit("s" + std::to_string(i), start));
  }
  EXPECT_FALSE(full.admit("new", start + std::chrono::seconds(30)));
  EXPECT_TRUE(full.admit("new", start + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace relay
