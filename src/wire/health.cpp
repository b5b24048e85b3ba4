#include "wire/health.hpp"

#include <boost/json/value.hpp>
#include <charconv>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay::wire {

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

std::optional<Health> readHealth(std::string_view text) {
  boost::json::value value;
  try {
    value = parseJson(text);
  } catch (const FormatError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const boost::json::object& members = value.get_object();
  const boost::json::value* minutes = members.if_contains("stale_after_minutes");
  if (minutes == nullptr || !minutes->is_int64()) return std::nullopt;
  Health health;
  health.staleAfterMinutes = minutes->get_int64();
  const boost::json::value* forwardTo = members.if_contains("forward_to");
  if (forwardTo != nullptr && forwardTo->is_object()) {
    for (const auto& entry : forwardTo->get_object()) {
      if (!entry.value().is_string()) continue;
      health.forwardTo.emplace_back(std::string(entry.key()),
                                    std::string(entry.value().get_string()));
    }
  }
  return health;
}

}  // namespace relay::wire
