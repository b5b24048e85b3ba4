// The result record of one receiver in the /notify answer (the ResultRecord schema), in its full
// forms and its left-out forms, members always in this order:
//   delivered:  {"forwarded_to","ok":true[,"forwarded_to_returned":{…}]};
//   refused:    {"forwarded_to","ok":false,"receiver_http":status,"detail":answer text};
//   failed:     {"forwarded_to","ok":false,"detail":"Forward failed: <failure text>"};
//   left out:   the delivered or refused form (the refused one's detail cut short, no
//               "forwarded_to_returned") followed by "answer_left_out":"<why>".
//
// `appendResultRecord` appends the record's compact JSON text to `out` from views of its parts,
// so that a fan-out writes its records straight into its answer text without copying the parts
// or building a JSON object: the text is the one the JSON writer would write for the record as
// an object. `readResultRecord` reads one record from a JSON value: an object with a string
// "forwarded_to" and a boolean "ok", and each other member, when present, of its type (an integer
// "receiver_http", a string "detail", an object "forwarded_to_returned", a string
// "answer_left_out"); other members are ignored. Anything else reads as nothing. What the writer
// writes reads back equal.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::wire {

inline constexpr std::string_view kForwardFailed = "Forward failed: ";

struct ResultRecord {
  std::string forwardedTo;
  bool ok = false;
  std::optional<std::int64_t> receiverHttp;
  std::optional<std::string> detail;
  std::optional<boost::json::object> forwardedToReturned;
  std::optional<std::string> answerLeftOut;

  bool operator==(const ResultRecord&) const = default;
};

// The parts of a record as the writer takes them; each points into text that outlives the call.
struct ResultRecordParts {
  std::string_view forwardedTo;
  bool ok = false;
  std::optional<std::int64_t> receiverHttp;
  std::optional<std::string_view> detail;
  const boost::json::value* forwardedToReturned = nullptr;  // an object, or none
  std::optional<std::string_view> answerLeftOut;
};

void appendResultRecord(std::string& out, const ResultRecordParts& record);
std::optional<ResultRecord> readResultRecord(const boost::json::value& value);

// The detail of a failed record: "Forward failed: <failure text>".
std::string forwardFailedDetail(std::string_view failureText);

}  // namespace relay::wire
