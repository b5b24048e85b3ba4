// Which answer each failure of a request gets: the one table that the front (a request it cannot
// read or take in) and the guard (a failure that comes out of a handler's work) both answer by.
//
//   kind            raised as / read error                        status  connection  record
//   kBadRequest     BadRequest; a head that does not parse          400     closed      with trace
//   kMalformedBody  MalformedBody; a body whose framing breaks      400     closed      none
//                   (a malformed chunk)
//   kBodyTooLarge   BodyTooLarge; a body over the limit              413     closed      none
//   kBadContent     FormatError                                      422     kept        none
//   kUnavailable    Unavailable                                      503     kept        message
//   kBusy           Busy (a bound of the relay's own)                503     kept        none
//   kInternal       any other exception                              500     kept        with trace
//
// The record is where the relay tells its operator: none for the client's own faults, the message
// alone for a service that cannot be reached, the failure and its stack trace for anything else.
// Where the failure is met decides the form of the answer and of the record (the front answers
// plain text and reports on standard error, the guard answers {"detail": …} and logs SEVERE) and
// whether the connection may stay open at all: a request that was not taken in never does.
//
// A read error that is no failure of the request (end of stream, a reset, a time-out) has no kind:
// the connection is gone or going.
#pragma once

#include <boost/system/error_code.hpp>
#include <exception>
#include <optional>

namespace relay {

enum class FailureKind {
  kBadRequest,
  kMalformedBody,
  kBodyTooLarge,
  kBadContent,
  kUnavailable,
  kBusy,
  kInternal
};

enum class FailureRecord { kNone, kMessage, kWithTrace };

struct FailureRule {
  int status = 500;
  bool closeConnection = false;
  FailureRecord record = FailureRecord::kWithTrace;
};

constexpr FailureRule failureRule(FailureKind kind) {
  switch (kind) {
    case FailureKind::kBadRequest:
      return {400, true, FailureRecord::kWithTrace};
    case FailureKind::kMalformedBody:
      return {400, true, FailureRecord::kNone};
    case FailureKind::kBodyTooLarge:
      return {413, true, FailureRecord::kNone};
    case FailureKind::kBadContent:
      return {422, false, FailureRecord::kNone};
    case FailureKind::kUnavailable:
      return {503, false, FailureRecord::kMessage};
    case FailureKind::kBusy:
      return {503, false, FailureRecord::kNone};
    case FailureKind::kInternal:
      break;
  }
  return {500, false, FailureRecord::kWithTrace};
}

// The kind of an exception, by its type.
FailureKind failureKind(const std::exception& failure);

// The kind of an error met reading a request head; none when the connection ended or broke.
std::optional<FailureKind> headReadFailure(const boost::system::error_code& ec);
// The kind of an error met reading a request body; none when the connection ended or broke.
std::optional<FailureKind> bodyReadFailure(const boost::system::error_code& ec);

}  // namespace relay
