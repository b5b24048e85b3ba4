// The guard around each POST handler: every failure becomes an answer.
//
// FormatError → 422 {"detail": message}. Unavailable → a SEVERE record "<label> failed:
// <message>" (no stack trace) and 503 {"detail": message} with Retry-After: 2; the records go
// through one UnavailableLog for the process, so an outage writes its first failure, then at most
// one summary per 10 s, and the first request answered without failure after it a recovery record.
// Busy → an INFO record "<label> refused: <reason>" and 503 {"detail": "Too busy: <reason>; try
// again later"} with Retry-After. A body over the size limit → 413 {"detail": …} and the connection
// is closed. Anything else → a SEVERE record "<label> failed: <failure text>" with the failure and
// a stack trace, then 500
// {"detail": "Internal error: <failure text>"}.
#pragma once

#include <string>

#include "http/request.hpp"

namespace relay {

Handler answeringFailures(std::string label, Handler work);

// The Unavailable part of the guard alone, for a handler that fails in no other way.
Handler answeringUnavailable(std::string label, Handler work);

}  // namespace relay
