#include "fanout/answer_budget.hpp"

#include "fanout/outcome_record.hpp"

namespace relay {
namespace {

// Whether the record of this answer would carry it: a refused answer always does (its text is
// the detail), a delivered one when it looks like a JSON object.
bool carriesAnswer(const DeliveryAnswer& answer) {
  if (!isDelivered(answer)) return true;
  for (char c : answer.body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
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

std::optional<std::string> AnswerBudget::whyNotKept(std::size_t bytes) const {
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
  if (whyNotKept(bytes)) return false;
  kept_ += bytes;
  pool_.used_ += bytes;
  return true;
}

void appendRecordWithinBudget(std::string& out, const std::string& url,
                              const DeliveryOutcome& outcome, AnswerBudget& budget) {
  const auto* answer = std::get_if<DeliveryAnswer>(&outcome);
  if (!answer || !carriesAnswer(*answer)) {
    appendOutcomeRecord(out, url, outcome);
    return;
  }
  // The body's size is a floor of its record's: refuse before parsing what cannot be kept.
  if (auto why = budget.whyNotKept(answer->body.size())) {
    appendLeftOutRecord(out, url, *answer, tooLarge("the answer", answer->body.size(), *why));
    return;
  }
  const std::size_t mark = out.size();
  appendOutcomeRecord(out, url, outcome);
  const std::size_t written = out.size() - mark;
  if (auto why = budget.whyNotKept(written)) {
    out.resize(mark);
    appendLeftOutRecord(out, url, *answer, tooLarge("the answer's record", written, *why));
    return;
  }
  budget.take(written);
}

}  // namespace relay
