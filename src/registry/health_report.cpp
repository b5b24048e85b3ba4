#include "registry/health_report.hpp"

#include "registry/receiver_store.hpp"

namespace relay {

std::string healthReportJson(std::int64_t staleAfterMinutes, const ReceiverSnapshot& targets) {
  wire::HealthReportText report(staleAfterMinutes, targets.size());
  for (const auto& [url, stamped] : targets) report.add(url, stamped);
  return std::move(report).finish();
}

std::string healthReportJson(const ReceiverStore& store) {
  wire::HealthReportText report(store.staleAfterMinutes(), store.size());
  store.forEach([&](const std::string& url, WallTime stamped) { report.add(url, stamped); });
  return std::move(report).finish();
}

}  // namespace relay
