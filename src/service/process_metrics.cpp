#include "service/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "service/metrics_text.hpp"

namespace relay {
namespace {

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// spaces: the first one here is field 3 (state).
std::vector<std::string_view> fieldsAfterName(std::string_view text) {
  std::vector<std::string_view> fields;
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fields;
  text.remove_prefix(close + 1);
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(" \n", start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

template <typename Number>
void gauge(std::string& out, std::string_view name, std::string_view type, std::string_view help,
           const std::optional<Number>& value) {
  if (!value) return;
  family(out, name, type, help);
  out.append(name).append(" ").append(sampleValueText(static_cast<double>(*value))).append("\n");
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text, long ticksPerSecond, long pageBytes) {
  // Fields 14 (utime), 15 (stime), 22 (starttime), 23 (vsize), 24 (rss), counted from 1.
  const auto fields = fieldsAfterName(text);
  if (fields.size() < 22 || ticksPerSecond <= 0 || pageBytes <= 0) return std::nullopt;
  const auto field = [&fields](std::size_t n) { return number(fields[n - 3]); };
  const auto utime = field(14);
  const auto stime = field(15);
  const auto start = field(22);
  const auto vsize = field(23);
  const auto rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  const auto ticks = static_cast<double>(ticksPerSecond);
  return ProcStat{static_cast<double>(*utime + *stime) / ticks,
                  *rss * static_cast<std::uint64_t>(pageBytes), *vsize,
                  static_cast<double>(*start) / ticks};
}

ProcessStats readProcessStats() {
  ProcessStats stats;
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (const auto stat = parseProcStat(text, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE))) {
    stats.cpuSeconds = stat->cpuSeconds;
    stats.residentBytes = stat->residentBytes;
    stats.virtualBytes = stat->virtualBytes;
    // The boot time from the clocks, not from /proc/stat, which a sandbox may hide.
    timespec now{};
    timespec sinceBoot{};
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
        ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == 0) {
      const auto seconds = [](const timespec& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      };
      stats.startTimeSeconds = seconds(now) - seconds(sinceBoot) + stat->startSecondsAfterBoot;
    }
  }
  stats.openFds = countOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.maxFds = limit.rlim_cur;
  return stats;
}

std::string processMetricsText(const ProcessStats& stats, std::string_view version) {
  std::string out;
  out.reserve(1024);
  family(out, "notification_relay_build_info", "gauge",
         "Always 1; the label names the relay's version.");
  out.append("notification_relay_build_info{version=\"")
      .append(labelValueText(version))
      .append("\"} 1\n");
  gauge(out, "process_cpu_seconds_total", "counter",
        "Total user and system CPU time spent in seconds.", stats.cpuSeconds);
  gauge(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        stats.residentBytes);
  gauge(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
        stats.virtualBytes);
  gauge(out, "process_open_fds", "gauge", "Number of open file descriptors.", stats.openFds);
  gauge(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", stats.maxFds);
  gauge(out, "process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", stats.startTimeSeconds);
  return out;
}

}  // namespace relay
