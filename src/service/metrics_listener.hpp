// The metrics listener's request handler: `GET /metrics` (and `HEAD`) answers 200 with the
// metrics text; any other method or path answers 404 {"detail":"Route not found"}. The listener
// is a second server on its own port (VRX_METRICS_PORT) and prints no request log lines: a
// scrape every few seconds would drown the log.
#pragma once

#include <cstddef>
#include <functional>

#include "http/request.hpp"

namespace relay {

// `registrySize` is read at each scrape.
Handler metricsHandler(std::function<std::size_t()> registrySize);

}  // namespace relay
