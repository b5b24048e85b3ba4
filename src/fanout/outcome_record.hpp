// The result record (wire/result_record.hpp) of one delivery outcome, appended to a /notify
// answer text:
//   a 2xx answer:     delivered, with "forwarded_to_returned" only when the answer text is a JSON
//                     object;
//   another answer:   refused, its status and its answer text as "detail";
//   no answer, or an answer whose text cannot be decoded: failed, "Forward failed: <text>";
//   no delivery (a paused receiver, a deadline that passed): skipped, "Forward skipped: <why>".
// The left-out form (answer_budget.hpp) keeps the outcome and says why the answer was left out.
#pragma once

#include <string>
#include <string_view>

#include "delivery/delivery_outcome.hpp"

namespace relay {

inline constexpr std::size_t kLeftOutExcerptBytes = 1024;

void appendOutcomeRecord(std::string& out, const std::string& url, const DeliveryOutcome& outcome);

// A skipped receiver's record: {"forwarded_to","ok":false,"detail":<detail>} (skip_detail.hpp).
void appendSkippedRecord(std::string& out, const std::string& url, std::string_view detail);

// The left-out record of `answer`: delivered, or refused with the first kLeftOutExcerptBytes of
// its text as "detail" (failed when the text cannot be decoded, without "answer_left_out"), and
// "answer_left_out": `why`.
void appendLeftOutRecord(std::string& out, const std::string& url, const DeliveryAnswer& answer,
                         const std::string& why);

// The leading part of UTF-8 `text` of at most `maxBytes` bytes, never splitting a character.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);

}  // namespace relay
