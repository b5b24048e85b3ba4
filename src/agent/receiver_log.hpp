// The receiver's log: records in the relay's console format (local timestamp, level, logger
// name, message), from the logger "Korvalen IT: Korvalen Beaconhall/Receiver", written to
// standard error so that standard output carries the notifications alone.
#pragma once

#include "core/log.hpp"

namespace relay {

const Logger& receiverLog();

void stderrListener(const LogRecord& record);

// A SEVERE record without an error or a stack trace.
void logProblem(const Logger& log, std::string_view message);

}  // namespace relay
