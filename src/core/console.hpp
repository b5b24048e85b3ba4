// Whole writes to standard output and standard error. Each call issues as few write system
// calls as the descriptor allows, so a line is never split by another writer in this process.
// writeStdout and writeStderr ignore write failures: the service has no handling of its own for a
// closed console. A program whose standard output is its product (the receiver agent) uses
// writeStdoutOrError and stops when it fails.
#pragma once

#include <string_view>

namespace relay {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The same as writeStdout; gives 0 when every byte was written, else the errno of the write that
// failed (EPIPE when the reader is gone).
int writeStdoutOrError(std::string_view text);

}  // namespace relay
