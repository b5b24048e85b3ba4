// The metrics text: the relay's counters in the Prometheus text exposition format (version
// 0.0.4), each family with its HELP and TYPE lines, names prefixed "notification_relay_".
//
//   notification_relay_registry_receivers                  gauge   receiver URLs in the registry
//   notification_relay_http_requests_total{route,status}   counter requests that reached the router
//   notification_relay_notifications_received_total        counter notifications accepted
//   notification_relay_deliveries_total{outcome}           counter answered_2xx, answered_other,
//                                                                  failed, timed_out, loop_refused
//   notification_relay_delivery_duration_seconds           histogram start → outcome to the fan-out
//   notification_relay_deliveries_in_flight                gauge   deliveries whose caller waits
//   notification_relay_abandoned_deliveries_running        gauge   waits given up, transfer running
// With the memory budget given (RelayMetrics::memory):
//   notification_relay_memory_budget_used_bytes            gauge   bytes held now
//   notification_relay_memory_budget_peak_bytes            gauge   the most held at once
//   notification_relay_memory_budget_limit_bytes           gauge   the budget
//   notification_relay_memory_budget_refusals_total        counter requests refused for it
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/metrics.hpp"

namespace relay {

// The content-type of the metrics text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const RelayMetrics& counters, std::size_t registrySize);

// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped.
std::string labelValueText(std::string_view value);

// A sample value: the shortest text that reads back as `value`; "+Inf", "-Inf" and "NaN" as the
// format spells them.
std::string sampleValueText(double value);

}  // namespace relay
