// Whole writes to standard output and standard error. Each call issues as few write system
// calls as the descriptor allows, so a line is never split by another writer in this process.
// Write failures are ignored: the service has no handling of its own for a closed console.
#pragma once

#include <string_view>

namespace relay {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace relay
