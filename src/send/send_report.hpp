// What notification-send prints and its exit status, from the relay's /notify answer.
//
// A 200 answer holding an array of result records gives a table, one row per receiver
// (RECEIVER, OUTCOME delivered/refused/failed, STATUS 2xx/the receiver's status/-, DETAIL the
// returned object or the detail text, control characters escaped and cut at 200 characters), and
// status 0 when every record says "ok": true, 1 when one does not, 2 when the array is empty (no
// receiver registered). Anything else (unreachable relay, an error answer, an answer that is not
// a list of records) gives status 3 and a message that names the cause and the relay's detail.
// With `json` the relay's answer is printed as it came (with a final line break), whatever its
// status; the exit status follows the same rules.
#pragma once

#include <string>

#include "client/relay_client.hpp"

namespace relay {

inline constexpr int kAllDelivered = 0;
inline constexpr int kSomeFailed = 1;
inline constexpr int kNoReceiver = 2;
inline constexpr int kRelayProblem = 3;

struct SendReport {
  int status = kRelayProblem;
  std::string out;  // standard output
  std::string err;  // standard error
};

SendReport reportOf(const RelayReply& reply, bool json);

}  // namespace relay
