#include "fanout/answer_budget.hpp"

#include <boost/json/object.hpp>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "fanout/answer_text.hpp"
#include "fanout/fanout_route.hpp"

namespace relay {
namespace {

bool isDelivered(int status) {
  return status >= 200 && status <= 299;
}

// Whether the record of this answer would carry it: a refused answer always does (its text is
// the detail), a delivered one when it looks like a JSON object.
bool carriesAnswer(const DeliveryAnswer& answer) {
  if (!isDelivered(answer.status)) return true;
  for (char c : answer.body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

boost::json::object leftOutRecord(const std::string& url, const DeliveryAnswer& answer,
                                  std::string why) {
  boost::json::object record;
  record["forwarded_to"] = url;
  if (isDelivered(answer.status)) {
    record["ok"] = true;
  } else {
    std::string text;
    try {
      text = answerText(answer);
    } catch (const FormatError& e) {
      // Not a refusal with a text but a failed delivery, as in the full record.
      record["ok"] = false;
      record["detail"] = "Forward failed: " + std::string(e.what());
      return record;
    }
    record["ok"] = false;
    record["receiver_http"] = answer.status;
    record["detail"] = utf8Prefix(text, kLeftOutExcerptBytes);
  }
  record["answer_left_out"] = std::move(why);
  return record;
}

std::string tooLarge(std::string_view what, std::size_t bytes, const std::string& why) {
  return std::string(what) + " of " + std::to_string(bytes) + " bytes " + why;
}

}  // namespace

AnswerBudget::AnswerBudget(AnswerPool& pool, std::size_t perNotification)
    : pool_(pool), limit_(perNotification) {}

AnswerBudget::~AnswerBudget() {
  pool_.used_ -= kept_;
}

std::optional<std::string> AnswerBudget::refusal(std::size_t bytes) const {
  if (bytes > limit_ - kept_) {
    return "exceeds what is left of this notification's answer budget (" +
           std::to_string(limit_ - kept_) + " of " + std::to_string(limit_) + " bytes)";
  }
  if (bytes > pool_.available()) {
    return "exceeds what is left of the answer budget shared by all notifications (" +
           std::to_string(pool_.available()) + " of " + std::to_string(pool_.total()) + " bytes)";
  }
  return std::nullopt;
}

bool AnswerBudget::take(std::size_t bytes) {
  if (refusal(bytes)) return false;
  kept_ += bytes;
  pool_.used_ += bytes;
  return true;
}

void appendRecordWithinBudget(std::string& out, const std::string& url,
                              const DeliveryOutcome& outcome, AnswerBudget& budget) {
  const auto* answer = std::get_if<DeliveryAnswer>(&outcome);
  if (!answer || !carriesAnswer(*answer)) {
    appendResultRecord(out, url, outcome);
    return;
  }
  // The body's size is a floor of its record's: refuse before parsing what cannot be kept.
  if (auto why = budget.refusal(answer->body.size())) {
    appendJson(out, leftOutRecord(url, *answer, tooLarge("the answer", answer->body.size(), *why)));
    return;
  }
  const std::size_t mark = out.size();
  appendResultRecord(out, url, outcome);
  const std::size_t written = out.size() - mark;
  if (auto why = budget.refusal(written)) {
    out.resize(mark);
    appendJson(out, leftOutRecord(url, *answer, tooLarge("the answer's record", written, *why)));
    return;
  }
  budget.take(written);
}

std::string utf8Prefix(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace relay
