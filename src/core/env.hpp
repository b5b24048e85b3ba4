// Reading the settings from the process environment. Called at start-up only: the settings are
// read once into option values that the parts of the service are given.
#pragma once

#include <cstdint>

namespace relay {

// The whole-number value of environment variable `name`, or `fallback` when it is unset, empty
// or not a whole-number text. Never fails and logs nothing.
std::int64_t envInt(const char* name, std::int64_t fallback);

// The same rule over a variable's text already looked up (nullptr when it is unset).
std::int64_t wholeNumberSetting(const char* value, std::int64_t fallback);

// The text of environment variable `name`, or nullptr when it is unset or empty.
const char* envText(const char* name);

}  // namespace relay
