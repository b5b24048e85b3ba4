// The health report's JSON text, written directly rather than through a JSON object: with many
// receivers the object's copies of every URL and time text cost more than the report itself.
//
// {"ok":true,"stale_after_minutes":N,"forward_to":{"<url>":"<UTC time text>",…}}, the entries in
// the order they are added, each URL written as the JSON writer writes a member name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "core/utc_stamp_writer.hpp"
#include "registry/registry.hpp"

namespace relay {

class ReceiverStore;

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

// The report's parts, for writers that keep it in pieces: the text before the first entry, one
// entry ("<url>":"<UTC time text>", without a separator), and the text after the last entry.
std::string healthReportHead(std::int64_t staleAfterMinutes);
void appendHealthReportEntry(std::string& out, const std::string& url, WallTime stamped,
                             UtcStampWriter& stamps);
inline constexpr std::string_view kHealthReportTail = "}}";

std::string healthReportJson(std::int64_t staleAfterMinutes, const ReceiverSnapshot& targets);
// The report for the store as it is now.
std::string healthReportJson(const ReceiverStore& store);

}  // namespace relay
