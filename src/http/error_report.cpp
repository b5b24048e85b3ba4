#include "http/error_report.hpp"

#include <string>

#include "core/output_sink.hpp"
#include "core/timestamp.hpp"

namespace relay {

void reportError(std::string_view message, std::string_view stackTrace) {
  constexpr auto kErr = Priority::kErr;
  writeOutput(OutputStream::kStderr, "ERROR - " + reportTimestampText(wallClockNow()) + "\n", kErr);
  writeOutput(OutputStream::kStderr, std::string(message) + "\n", kErr);
  writeOutput(OutputStream::kStderr, std::string(stackTrace) + "\n", kErr);
}

}  // namespace relay
