#include "registry/health_report.hpp"

#include <memory>

#include "http/json_answer.hpp"
#include "registry/registry_routes.hpp"

namespace relay {

Answer HealthReport::answer() {
  if (builtAtChange_ != store_.changeCount()) {
    built_ = jsonTextAnswer(200, healthReportJson(store_));
    built_.sharedBody = std::make_shared<const std::string>(std::move(built_.body));
    built_.body.clear();
    builtAtChange_ = store_.changeCount();
  }
  return built_;
}

}  // namespace relay
