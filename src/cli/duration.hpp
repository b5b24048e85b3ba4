// Duration text on the command line: a whole number followed by a unit, "ms", "s", "m" or "h"
// ("500ms", "30s", "5m", "1h"); a number alone counts seconds. Zero, negative and overlong values
// are refused.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// The shortest exact text: "1500ms", "30s", "5m", "1h".
std::string durationFlagText(std::chrono::milliseconds d);

}  // namespace relay
