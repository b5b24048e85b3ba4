#include "service/process_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

// /proc/self/stat of a process whose command name holds spaces and a parenthesis; utime 250,
// stime 50, starttime 12345, vsize 104857600, rss 2560 (fields 14, 15, 22, 23, 24).
constexpr std::string_view kStat =
    "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 3 0 12345 104857600 "
    "2560 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessMetrics, ReadsTheStatLine) {
  const auto stat = parseProcStat(kStat, 100, 4096);
  ASSERT_TRUE(stat);
  EXPECT_DOUBLE_EQ(stat->cpuSeconds, 3.0);
  EXPECT_EQ(stat->residentBytes, 2560u * 4096u);
  EXPECT_EQ(stat->virtualBytes, 104857600u);
  EXPECT_DOUBLE_EQ(stat->startSecondsAfterBoot, 123.45);
}

TEST(ProcessMetrics, RefusesStatLinesWithoutTheFields) {
  const std::string cases[] = {
      "",
      "4242 (name) S 1 2 3",
      std::string(kStat.substr(0, kStat.find(" 12345"))),  // cut before the start time
      "4242 (name) S 1 4242 4242 0 -1 4194560 1000 0 0 0 x 50 0 0 20 0 3 0 12345 1 2\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseProcStat(text, 100, 4096));
  }
  EXPECT_FALSE(parseProcStat(kStat, 0, 4096));
}

TEST(ProcessMetrics, LeavesOutWhatCouldNotBeRead) {
  ProcessStats stats;
  stats.openFds = 7;
  const std::string text = processMetricsText(stats, "1.2.3");
  EXPECT_EQ(text,
            "# HELP notification_relay_build_info Always 1; the label names the relay's version.\n"
            "# TYPE notification_relay_build_info gauge\n"
            "notification_relay_build_info{version=\"1.2.3\"} 1\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n");
}

}  // namespace
}  // namespace relay
