// Reading the settings from the process environment.
#pragma once

#include <cstdint>

namespace relay {

// The whole-number value of environment variable `name`, or `fallback` when it is unset, empty
// or not a whole-number text. Never fails and logs nothing.
std::int64_t envInt(const char* name, std::int64_t fallback);

}  // namespace relay
