// Failure kinds and their text forms.
//
// `FormatError` stands for bad input and is answered 422 with its message; `Unavailable` for a
// service the request needs that cannot be reached now (the shared registry), answered 503 with
// its message; `Busy` for a bound of the relay's own, answered 503 with Retry-After; every other
// exception is an internal failure. The text form of a failure names its
// kind and gives its message ("std::runtime_error: boom"); stack traces are captured where a
// failure is caught.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Work the relay cannot take on now because a bound of its own is reached (its memory budget):
// answered 503 "Too busy: <reason>; try again later" with Retry-After. The message is the reason.
class Busy : public std::runtime_error {
 public:
  Busy(const std::string& reason, int retryAfterSeconds)
      : std::runtime_error(reason), retryAfterSeconds_(retryAfterSeconds) {}
  int retryAfterSeconds() const { return retryAfterSeconds_; }

 private:
  int retryAfterSeconds_;
};

// The format error for a missing or invalid member of a JSON body:
// Missing/invalid field "<key>".
[[noreturn]] void throwMissingField(std::string_view key);

// "<kind>: <message>", the kind being the exception's demangled type name.
std::string failureText(const std::exception& e);
std::string failureText(const std::exception_ptr& e);

// The calling thread's stack on one line: the relay's own frames, innermost first, named without
// template arguments or parameters, or, for a function of internal linkage, by the program's
// name and the offset in it ("at notification-relay+0x4a1f3 < relay::startServer < main"). Frames
// of the standard library, Boost and other libraries are left out, so one failure is one line
// wherever it is printed; the calling code, not the stack, says what failed.
std::string stackTraceText();

// The pieces of it, for tests: the own name of one frame as backtrace_symbols writes it
// ("path(mangled+0x1f) [0x…]"), "" for a frame that is not the relay's own; and the line made of
// such names (empty ones skipped, repeats shown once, at most eight, then " < ...").
std::string ownFrameName(std::string_view symbolText);
std::string oneLineTrace(const std::vector<std::string_view>& ownNames);

}  // namespace relay
