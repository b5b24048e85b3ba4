// The health report of the registry as it is (wire/health.hpp writes the text).
#pragma once

#include <cstdint>
#include <string>

#include "registry/registry.hpp"
#include "wire/health.hpp"

namespace relay {

class ReceiverStore;

std::string healthReportJson(std::int64_t staleAfterMinutes, const ReceiverSnapshot& targets);
// The report for the store as it is now.
std::string healthReportJson(const ReceiverStore& store);

}  // namespace relay
