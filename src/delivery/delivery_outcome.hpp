// What a delivery ends with: the receiver's answer or a failure with its text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/memory_budget.hpp"

namespace relay {

struct DeliveryAnswer {
  int status = 0;
  // Lower-case names; repeated headers joined by "," after trailing white space is removed
  // from each value.
  std::map<std::string, std::string> headers;
  std::string body;  // whole body, gzip coding undone
  // The body's bytes in the memory budget, given back when the last copy of the answer goes.
  std::shared_ptr<const MemoryCharge> bodyCharge;
};

// Why no answer came, when the receiver is the likely cause: it did not answer in time, could not
// be reached (name resolution, connection refused or unreachable, connection cut before an
// answer), or its TLS handshake failed. `none` for every other failure: one of the relay's own
// limits or rules, a bad URL, an answer that came but could not be used.
enum class NoAnswer { none, timedOut, unreachable, tls };

struct DeliveryFailure {
  std::string text;
  NoAnswer noAnswer = NoAnswer::none;
};

using DeliveryOutcome = std::variant<DeliveryAnswer, DeliveryFailure>;

// Whether the answer's status is a 2xx one: the notification was delivered.
inline bool isDelivered(const DeliveryAnswer& answer) {
  return answer.status >= 200 && answer.status <= 299;
}

// The failure texts of the HTTP client, named "DeliveryError".
// Socket level: "DeliveryError with <socket text>, uri=<uri>".
std::string socketFailureText(std::string_view socketText, std::string_view uri);
// HTTP level: "DeliveryError: <message>, uri=<uri>", without ", uri=" when `uri` is empty.
std::string httpFailureText(std::string_view message, std::string_view uri);

}  // namespace relay
