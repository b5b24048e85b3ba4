#include "service/metrics_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace relay {
namespace {

constexpr std::string_view kPrefix = "notification_relay_";

constexpr std::string_view kOutcomeNames[kDeliveryResults] = {
    "answered_2xx", "answered_other", "failed", "timed_out", "loop_refused"};

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(kPrefix).append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(kPrefix).append(name).append(" ").append(type).append("\n");
}

template <typename Number>
void sample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(kPrefix).append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ");
  if constexpr (std::is_floating_point_v<Number>) {
    out.append(sampleValueText(value));
  } else {
    out.append(std::to_string(value));
  }
  out.append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + labelValueText(value) + "\"";
}

}  // namespace

std::string labelValueText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string sampleValueText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

std::string metricsText(const RelayMetrics& counters, std::size_t registrySize) {
  std::string out;
  out.reserve(4096);

  family(out, "registry_receivers", "gauge",
         "Receiver URLs in the registry; stale ones stay until the next notification removes "
         "them.");
  sample(out, "registry_receivers", "", registrySize);

  family(out, "http_requests_total", "counter",
         "Requests on the main port that reached the router, by route (\"none\": no route "
         "matched) and answer status.");
  for (const auto& [key, count] : counters.requests) {
    sample(out, "http_requests_total",
           label("route", key.first) + "," + label("status", std::to_string(key.second)), count);
  }

  family(out, "notifications_received_total", "counter",
         "Notifications whose body was accepted for the fan-out.");
  sample(out, "notifications_received_total", "", counters.notificationsReceived);

  family(out, "deliveries_total", "counter", "Deliveries to receivers by outcome.");
  for (std::size_t i = 0; i < kDeliveryResults; ++i) {
    sample(out, "deliveries_total", label("outcome", kOutcomeNames[i]), counters.deliveries[i]);
  }

  const DurationHistogram& histogram = counters.deliveryDuration;
  family(out, "delivery_duration_seconds", "histogram",
         "Time from the start of a delivery until the fan-out got its outcome (at most the "
         "30-second wait).");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= DurationHistogram::kBounds.size(); ++i) {
    cumulative += histogram.buckets()[i];
    const double bound =
        i < DurationHistogram::kBounds.size() ? DurationHistogram::kBounds[i] : INFINITY;
    sample(out, "delivery_duration_seconds_bucket", label("le", sampleValueText(bound)),
           cumulative);
  }
  sample(out, "delivery_duration_seconds_sum", "", histogram.sumSeconds());
  sample(out, "delivery_duration_seconds_count", "", histogram.count());

  family(out, "deliveries_in_flight", "gauge", "Deliveries whose fan-out is waiting for them.");
  sample(out, "deliveries_in_flight", "", counters.deliveriesInFlight);

  family(out, "abandoned_deliveries_running", "gauge",
         "Deliveries whose wait ran out or was given up and whose transfer still runs (ended at "
         "the latest 5 minutes after its start).");
  sample(out, "abandoned_deliveries_running", "", counters.abandonedRunning);

  if (counters.pausedReceivers) {
    family(
        out, "receivers_paused", "gauge",
        "Receivers paused after deliveries in a row without an answer (VRX_PAUSE_AFTER_FAILURES), "
        "their try under way included.");
    sample(out, "receivers_paused", "", counters.pausedReceivers());
  }
  if (counters.skipsCounted) {
    constexpr std::string_view kSkipReasons[] = {"paused", "deadline"};
    family(out, "deliveries_skipped_total", "counter",
           "Receivers given a skipped record instead of a delivery, by reason (paused: the "
           "receiver was paused; deadline: the notification's deadline had passed).");
    for (std::size_t i = 0; i < counters.skipped.size(); ++i) {
      sample(out, "deliveries_skipped_total", label("reason", kSkipReasons[i]),
             counters.skipped[i]);
    }
  }
  if (counters.accessChecked) {
    constexpr std::string_view kReasons[] = {"no_token", "unknown_token", "wrong_role"};
    family(out, "access_refused_total", "counter",
           "Requests refused by the tokens check, by reason (401: no_token, unknown_token; 403: "
           "wrong_role).");
    for (std::size_t i = 0; i < counters.accessRefused.size(); ++i) {
      sample(out, "access_refused_total", label("reason", kReasons[i]), counters.accessRefused[i]);
    }
  }
  if (counters.memory != nullptr) {
    family(
        out, "memory_budget_used_bytes", "gauge",
        "Bytes of request bodies, payloads, answers and replies held now (VRX_MAX_MEMORY_BYTES).");
    sample(out, "memory_budget_used_bytes", "", counters.memory->used());
    family(out, "memory_budget_peak_bytes", "gauge",
           "The most bytes held at once since the start.");
    sample(out, "memory_budget_peak_bytes", "", counters.memory->peak());
    family(out, "memory_budget_limit_bytes", "gauge", "The budget: VRX_MAX_MEMORY_BYTES.");
    sample(out, "memory_budget_limit_bytes", "", counters.memory->total());
    family(out, "memory_budget_refusals_total", "counter",
           "Requests answered 503 because the budget had no room for them.");
    sample(out, "memory_budget_refusals_total", "", counters.memory->refusals());
  }
  if (counters.registryEvictionPolicy) {
    const std::string& policy = *counters.registryEvictionPolicy;
    family(out, "registry_eviction_unsafe", "gauge",
           "1 when the shared registry's Redis may evict its keys and so lose registrations "
           "(maxmemory-policy other than noeviction), by policy (\"unknown\": it could not be "
           "read).");
    sample(out, "registry_eviction_unsafe", label("policy", policy),
           policy != "noeviction" && policy != "unknown" ? 1 : 0);
  }
  if (counters.registryReads) {
    constexpr std::string_view kReads[] = {"changes", "whole"};
    family(out, "registry_reads_total", "counter",
           "Reads of the shared registry from Redis: of the changes since the relay's copy, and "
           "of the whole registry (at the first read, and when the changes could not bring the "
           "copy up to date).");
    for (std::size_t i = 0; i < counters.registryReads->size(); ++i) {
      sample(out, "registry_reads_total", label("read", kReads[i]), (*counters.registryReads)[i]);
    }
  }
  return out;
}

}  // namespace relay
