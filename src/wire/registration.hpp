// A receiver's registration, the /addClient body (the Registration schema): the four parts of its
// address, each a non-empty JSON string taken exactly as it comes.
//
// `readRegistration` reads the body text (already decoded to UTF-8) straight into the four
// members, without building a JSON value: the JSON reader's own error ("syntax error",
// "incomplete JSON", …), then "Body must be a JSON object", then `Missing/invalid field "<key>"`
// for the first of "ip", "port", "method", "endpoint" that is not a non-empty string, all as
// FormatError. Only the top-level object's members count; for a repeated key the last value does.
//
// `writeRegistration` writes {"ip","port","method","endpoint"} as compact JSON text; what it
// writes reads back equal.
#pragma once

#include <string>
#include <string_view>

namespace relay::wire {

struct Registration {
  std::string ip;
  std::string port;
  std::string method;
  std::string endpoint;

  bool operator==(const Registration&) const = default;
};

Registration readRegistration(std::string_view text);
std::string writeRegistration(const Registration& registration);

}  // namespace relay::wire
