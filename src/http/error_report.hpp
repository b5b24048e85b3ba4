// The front's failure reports on standard error, through the output sink (core/output_sink.hpp):
// three writes, each ending with a line break: "ERROR - " and the local time (report form), the
// message, the stack trace.
#pragma once

#include <string_view>

namespace relay {

void reportError(std::string_view message, std::string_view stackTrace);

}  // namespace relay
