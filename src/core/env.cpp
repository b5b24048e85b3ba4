#include "core/env.hpp"

#include <cstdlib>

#include "core/whole_number.hpp"

namespace relay {

std::int64_t envInt(const char* name, std::int64_t fallback) {
  return wholeNumberSetting(std::getenv(name), fallback);
}

std::int64_t wholeNumberSetting(const char* value, std::int64_t fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  return parseWholeNumber(value).value_or(fallback);
}

const char* envText(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace relay
