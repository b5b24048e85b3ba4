// The metrics that every exporter shows about its own process, under their standard names
// (process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds), and the build's version as
// notification_relay_build_info{version="…"} 1. Read from /proc/self at each scrape; a figure
// that cannot be read is left out rather than shown as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct ProcessStats {
  std::optional<double> cpuSeconds;            // user and system time
  std::optional<std::uint64_t> residentBytes;  // resident set size
  std::optional<std::uint64_t> virtualBytes;   // virtual memory size
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;     // the soft RLIMIT_NOFILE
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

// What /proc/self/stat says, given its text: CPU time, memory and the start in seconds after
// boot (the start needs the boot time to become a point in time). Ticks and pages in the units
// given. None when the text does not have the fields.
struct ProcStat {
  double cpuSeconds;
  std::uint64_t residentBytes;
  std::uint64_t virtualBytes;
  double startSecondsAfterBoot;
};
std::optional<ProcStat> parseProcStat(std::string_view text, long ticksPerSecond, long pageBytes);

// The figures of this process now.
ProcessStats readProcessStats();

// The families of process_* for `stats` and the build-info family for `version`, each with its
// HELP and TYPE lines.
std::string processMetricsText(const ProcessStats& stats, std::string_view version);

}  // namespace relay
