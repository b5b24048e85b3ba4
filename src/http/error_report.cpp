#include "http/error_report.hpp"

#include <string>

#include "core/console.hpp"
#include "core/timestamp.hpp"

namespace relay {

void reportError(std::string_view message, std::string_view stackTrace) {
  writeStderr("ERROR - " + reportTimestampText(wallClockNow()) + "\n");
  writeStderr(std::string(message) + "\n");
  writeStderr(std::string(stackTrace) + "\n");
}

}  // namespace relay
