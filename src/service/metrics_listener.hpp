// The metrics listener's request handler: `GET /metrics` (and `HEAD`) answers 200 with the
// metrics text, the relay's own families followed by the process's and the build's
// (service/process_metrics.hpp); any other method or path answers 404 {"detail":"Route not
// found"}. The listener is a second server on its own port (VRX_METRICS_PORT) and prints no
// request log lines: a scrape every few seconds would drown the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "core/metrics.hpp"
#include "http/request.hpp"

namespace relay {

// Shows `metrics`, which must outlive the handler. `registrySize` is awaited at each scrape; when
// it raises Unavailable (a shared registry that cannot be reached) the scrape is answered 503
// {"detail": <the cause>}.
Handler metricsHandler(const RelayMetrics& metrics,
                       std::function<boost::asio::awaitable<std::size_t>()> registrySize);

}  // namespace relay
