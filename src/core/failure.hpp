// Failure kinds and their text forms.
//
// `FormatError` stands for bad input and is answered 422 with its message; `Unavailable` for a
// service the request needs that cannot be reached now (the shared registry), answered 503 with
// its message; every other exception is an internal failure. The text form of a failure names its
// kind and gives its message ("std::runtime_error: boom"); stack traces are captured where a
// failure is caught.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace relay {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The format error for a missing or invalid member of a JSON body:
// Missing/invalid field "<key>".
[[noreturn]] void throwMissingField(std::string_view key);

// "<kind>: <message>", the kind being the exception's demangled type name.
std::string failureText(const std::exception& e);
std::string failureText(const std::exception_ptr& e);

// The calling thread's stack, one frame per line.
std::string stackTraceText();

}  // namespace relay
