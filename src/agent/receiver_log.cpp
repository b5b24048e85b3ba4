#include "agent/receiver_log.hpp"

#include "core/output_sink.hpp"

namespace relay {

const Logger& receiverLog() {
  static const Logger logger("Korvalen IT: Korvalen Beaconhall/Receiver");
  return logger;
}

void stderrListener(const LogRecord& record) {
  writeOutput(OutputStream::kStderr, consoleText(record, localTimestampText(record.time)),
              journalPriority(record.level));
}

void logProblem(const Logger& log, std::string_view message) {
  log.logRecord(kSevere, message, std::nullopt, std::nullopt);
}

}  // namespace relay
