#include "core/metrics.hpp"

#include <algorithm>

namespace relay {

void DurationHistogram::observe(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
  ++buckets_[static_cast<std::size_t>(bound - kBounds.begin())];
  sumSeconds_ += seconds;
  ++count_;
}

void RelayMetrics::countRequest(std::string route, int status) {
  ++requests[{std::move(route), status}];
}

void RelayMetrics::countDelivery(DeliveryResult result, std::chrono::nanoseconds duration) {
  ++deliveries[static_cast<std::size_t>(result)];
  deliveryDuration.observe(duration);
}

}  // namespace relay
