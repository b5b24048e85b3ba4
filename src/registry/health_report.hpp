// The health report, built once per change of the registry.
//
// `answer` gives the health route's answer (200, the JSON text of healthReportJson for the store
// as it is now, its content-type) and builds it only when the store changed since the report was
// last built; otherwise it gives the answer built then, whose text all answers share
// (`Answer::sharedBody`). So any number of health requests between two changes cost one build,
// and between changes a request costs neither a walk over every receiver nor a copy of the text.
// The bytes are those a build for the request itself would give. The store must outlive the report;
// the report holds one copy of the text while it lives.
#pragma once

#include <cstdint>
#include <optional>

#include "http/request.hpp"
#include "registry/forward_target_store.hpp"

namespace relay {

class HealthReport {
 public:
  explicit HealthReport(const ForwardTargetStore& store) : store_(store) {}

  Answer answer();

 private:
  const ForwardTargetStore& store_;
  std::optional<std::uint64_t> builtAtChange_;
  Answer built_;
};

}  // namespace relay
