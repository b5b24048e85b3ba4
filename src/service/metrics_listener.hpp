// The metrics listener's request handler: `GET /metrics` (and `HEAD`) answers 200 with the
// metrics text, the relay's own families followed by the process's and the build's
// (service/process_metrics.hpp). `GET /ready` (and `HEAD`), the load balancers' check, answers
// 200 {"ready":true} while the registry takes writes and 503 {"ready":false} while it does not
// (a shared registry with no usable connection to Redis: none made, lost, or the server refused
// writes and the relay is connecting again); it reads a state that the registry keeps, so a probe
// costs nothing on the registry, however large. Any other method or path answers 404
// {"detail":"Route not found"}. The listener is a second server on its own port (VRX_METRICS_PORT)
// and prints no request log lines: a scrape every few seconds would drown the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "core/metrics.hpp"
#include "http/request.hpp"

namespace relay {

// Shows `metrics`, which must outlive the handler. `registrySize` is awaited at each scrape; when
// it raises Unavailable (a shared registry that cannot be reached) the scrape is answered 503
// {"detail": <the cause>}. `writable` is called at each readiness probe.
Handler metricsHandler(const RelayMetrics& metrics,
                       std::function<boost::asio::awaitable<std::size_t>()> registrySize,
                       std::function<bool()> writable);

}  // namespace relay
