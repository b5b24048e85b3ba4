// The health report, the GET /health answer (the Health schema):
// {"ok":true,"stale_after_minutes":N,"forward_to":{"<url>":"<UTC time text>",…}}, the entries in
// the order they are added, each URL written as the JSON writer writes a member name.
//
// The writer writes the text directly rather than through a JSON object: with many receivers the
// object's copies of every URL and time text cost more than the report itself. `HealthReportText`
// writes a whole report; the parts serve writers that keep it in pieces.
//
// `readHealth` reads a report as leniently as a receiver needs it: a JSON object whose
// "stale_after_minutes" is an integer; the "forward_to" entries whose times are strings, when it
// is an object; other members and entries are ignored. Any other text reads as nothing. What the
// writer writes reads back equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"
#include "core/utc_stamp_writer.hpp"

namespace relay::wire {

struct Health {
  std::int64_t staleAfterMinutes = 0;
  std::vector<std::pair<std::string, std::string>> forwardTo;  // URL, UTC time text

  bool operator==(const Health&) const = default;
};

class HealthReportText {
 public:
  HealthReportText(std::int64_t staleAfterMinutes, std::size_t entries);
  void add(const std::string& url, WallTime stamped);
  std::string finish() &&;

 private:
  std::string out_;
  bool first_ = true;
  UtcStampWriter stamps_;
};

// The report's parts: the text before the first entry, one entry ("<url>":"<UTC time text>",
// without a separator), and the text after the last entry.
std::string healthReportHead(std::int64_t staleAfterMinutes);
void appendHealthReportEntry(std::string& out, const std::string& url, WallTime stamped,
                             UtcStampWriter& stamps);
inline constexpr std::string_view kHealthReportTail = "}}";

std::optional<Health> readHealth(std::string_view text);

}  // namespace relay::wire
