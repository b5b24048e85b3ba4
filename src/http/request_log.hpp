// The request log middleware: one line on standard output per request that reaches the request
// handler, printed when its answer (or failure) is known and before the answer is written.
//
// Success line: start time (local timestamp text), " ", the elapsed time text padded on the left
// to 15, " ", the method as received padded on the right to 7, " [status] ", the encoded path,
// and "?query" when the query is not empty.
// Failure line: "[ERROR] ", start time (report form), tab, elapsed time, tab, method, tab,
// path[?query], line break, failure text, line break, stack trace.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace relay {

std::string requestLogLine(std::string_view startTime, std::chrono::microseconds elapsed,
                           std::string_view method, int status, std::string_view path,
                           std::string_view query);

std::string requestFailureLine(std::string_view startReportTime, std::chrono::microseconds elapsed,
                               std::string_view method, std::string_view path,
                               std::string_view query, std::string_view failure,
                               std::string_view stackTrace);

// Wraps `inner`, printing each request's line to standard output through the output sink
// (core/output_sink.hpp).
Handler logRequests(Handler inner);

}  // namespace relay
