#include "service/metrics_listener.hpp"

#include <memory>
#include <string>

#include "core/ascii_case.hpp"
#include "core/failure.hpp"
#include "http/json_answer.hpp"
#include "http/router.hpp"
#include "service/metrics_text.hpp"
#include "service/process_metrics.hpp"
#include "wire/error_body.hpp"

namespace relay {
namespace {

using RegistrySize = std::function<boost::asio::awaitable<std::size_t>()>;

struct Scrape {
  const RelayMetrics& metrics;
  RegistrySize registrySize;
  std::function<bool()> writable;
};

boost::asio::awaitable<Answer> serveMetrics(std::shared_ptr<const Scrape> scrape,
                                            const HandlerRequest& request) {
  const std::string method = upperCase(request.method);
  if ((request.path != "/metrics" && request.path != "/ready") ||
      (method != "GET" && method != "HEAD")) {
    co_return jsonTextAnswer(404, wire::writeErrorBody("Route not found"));
  }
  if (request.path == "/ready") {
    co_return scrape->writable() ? jsonTextAnswer(200, R"({"ready":true})")
                                 : jsonTextAnswer(503, R"({"ready":false})");
  }
  std::size_t receivers = 0;
  try {
    auto counting = scrape->registrySize();
    receivers = co_await std::move(counting);
  } catch (const Unavailable& e) {
    co_return jsonTextAnswer(503, wire::writeErrorBody(e.what()));
  }
  Answer answer = textAnswer(200, metricsText(scrape->metrics, receivers) +
                                      processMetricsText(readProcessStats(), RELAY_VERSION));
  answer.headers.add("content-type", std::string(kMetricsContentType));
  co_return answer;
}

}  // namespace

Handler metricsHandler(const RelayMetrics& metrics, RegistrySize registrySize,
                       std::function<bool()> writable) {
  auto shared =
      std::make_shared<const Scrape>(Scrape{metrics, std::move(registrySize), std::move(writable)});
  return [shared](const HandlerRequest& request) { return serveMetrics(shared, request); };
}

}  // namespace relay
