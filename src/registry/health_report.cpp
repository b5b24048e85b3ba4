#include "registry/health_report.hpp"

#include <charconv>

#include "codec/json.hpp"
#include "registry/receiver_store.hpp"

namespace relay {

std::string healthReportHead(std::int64_t staleAfterMinutes) {
  std::string head = R"({"ok":true,"stale_after_minutes":)";
  char number[24];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, staleAfterMinutes);
  (void)ec;
  head.append(number, end);
  head.append(R"(,"forward_to":{)");
  return head;
}

void appendHealthReportEntry(std::string& out, const std::string& url, WallTime stamped,
                             UtcStampWriter& stamps) {
  appendJsonString(out, url);
  out.append(":\"");  // the time text holds nothing that JSON escapes
  stamps.append(out, stamped);
  out.push_back('"');
}

HealthReportText::HealthReportText(std::int64_t staleAfterMinutes, std::size_t entries) {
  out_.reserve(64 + entries * 64);
  out_.append(healthReportHead(staleAfterMinutes));
}

void HealthReportText::add(const std::string& url, WallTime stamped) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendHealthReportEntry(out_, url, stamped, stamps_);
}

std::string HealthReportText::finish() && {
  out_.append(kHealthReportTail);
  return std::move(out_);
}

std::string healthReportJson(std::int64_t staleAfterMinutes, const ReceiverSnapshot& targets) {
  HealthReportText report(staleAfterMinutes, targets.size());
  for (const auto& [url, stamped] : targets) report.add(url, stamped);
  return std::move(report).finish();
}

std::string healthReportJson(const ReceiverStore& store) {
  HealthReportText report(store.staleAfterMinutes(), store.size());
  store.forEach([&](const std::string& url, WallTime stamped) { report.add(url, stamped); });
  return std::move(report).finish();
}

}  // namespace relay
