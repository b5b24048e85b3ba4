// UTC timestamp text for many points in time in a row (the health report's times).
//
// `append(out, t)` appends exactly what appendTimestampText(out, civilUtc(t), 'T', true) appends.
// The date and time of day are formatted once per second and kept: points that fall in the same
// second as the one before cost only their fraction, and registration times come in runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/timestamp.hpp"

namespace relay {

class UtcStampWriter {
 public:
  void append(std::string& out, WallTime t);

 private:
  std::optional<std::int64_t> second_;
  std::string secondText_;  // "2025-03-07T08:05:03."
};

}  // namespace relay
