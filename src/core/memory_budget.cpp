#include "core/memory_budget.hpp"

#include <utility>

namespace relay {

std::string MemoryBudget::refusalReason() const {
  return "this relay holds at most " + std::to_string(total_) +
         " bytes of requests, notifications and answers at once";
}

bool MemoryBudget::makeRoom(std::size_t bytes) {
  while (!fits(bytes)) {
    if (!reclaimOne_ || !reclaimOne_()) {
      ++refusals_;
      return false;
    }
  }
  return true;
}

MemoryCharge::MemoryCharge(MemoryBudget* budget, std::size_t bytes) : budget_(budget) {
  resize(bytes);
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryCharge::resize(std::size_t bytes) {
  if (budget_ == nullptr) return;
  budget_->used_ = budget_->used_ - bytes_ + bytes;
  if (budget_->used_ > budget_->peak_) budget_->peak_ = budget_->used_;
  bytes_ = bytes;
}

bool MemoryCharge::tryGrow(std::size_t bytes) {
  if (budget_ == nullptr) return true;
  if (bytes > bytes_ && !budget_->fits(bytes - bytes_)) return false;
  resize(bytes);
  return true;
}

std::shared_ptr<const std::string> chargedText(std::string text, MemoryBudget* budget) {
  struct Held {
    std::string text;
    MemoryCharge charge;
  };
  // Long held: the spare room that growing the text left is given back first.
  if (text.capacity() - text.size() > text.size() / 16) text.shrink_to_fit();
  auto held = std::make_shared<Held>();
  held->text = std::move(text);
  held->charge = MemoryCharge(budget, held->text.capacity());
  return std::shared_ptr<const std::string>(held, &held->text);
}

}  // namespace relay
