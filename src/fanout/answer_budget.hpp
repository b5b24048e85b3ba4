// Budgets for the receivers' answers that /notify replies keep: one for each notification, and
// one pool shared by every notification under way.
//
// A reply keeps a receiver's answer in its record ("forwarded_to_returned", or the "detail" of
// a refused delivery) only while the record's written size fits in what is left of both. Past
// that, the record keeps its outcome ("ok", or "receiver_http" and the first
// kLeftOutExcerptBytes of the answer text as "detail") and says why the answer was left out in
// "answer_left_out". Records without an answer (failures, 2xx answers that are no JSON object)
// and the short records of left-out answers are outside the budgets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "delivery/delivery_outcome.hpp"
#include "fanout/outcome_record.hpp"

namespace relay {

// The bytes every reply under way may keep together.
class AnswerPool {
 public:
  explicit AnswerPool(std::size_t total) : total_(total) {}
  std::size_t total() const { return total_; }
  std::size_t available() const { return total_ - used_; }

 private:
  friend class AnswerBudget;
  std::size_t total_;
  std::size_t used_ = 0;
};

// One notification's share; gives its bytes back to the pool when destroyed.
class AnswerBudget {
 public:
  AnswerBudget(AnswerPool& pool, std::size_t perNotification);
  ~AnswerBudget();
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Why `bytes` more cannot be kept, or nothing when they can.
  std::optional<std::string> whyNotKept(std::size_t bytes) const;
  // Takes `bytes`; false, taking nothing, when they do not fit.
  bool take(std::size_t bytes);
  std::size_t kept() const { return kept_; }

 private:
  AnswerPool& pool_;
  std::size_t limit_;
  std::size_t kept_ = 0;
};

// Appends the result record of `url` to the reply text `out`, keeping the answer only when its
// record fits in `budget`. The record is the full one or its left-out form (outcome_record.hpp).
void appendRecordWithinBudget(std::string& out, const std::string& url,
                              const DeliveryOutcome& outcome, AnswerBudget& budget);

}  // namespace relay
