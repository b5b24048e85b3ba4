// One budget in bytes for the memory that requests hold: request bodies being read, the payloads
// of notifications in flight (abandoned deliveries included), receivers' answers being read and
// the replies being built. Each holder takes a MemoryCharge where the memory is taken and gives it
// back when the charge is destroyed, so the budget counts the bytes that exist, not an estimate.
//
// Work that is waited for is never cut for the budget: its charges are forced (`grow`) and
// may take the budget past its total. What the budget refuses is new work: `fits` tells whether
// `bytes` more can be taken, `tryGrow` takes them only then, and `makeRoom` first ends work that
// nobody waits for (abandoned deliveries) until they fit. A request refused for the budget is
// answered 503 with Retry-After (http/answering_failures.hpp) and `refusalReason()` as its detail's
// reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace relay {

// Seconds a sender refused for the budget is asked to wait.
inline constexpr int kMemoryRetryAfterSeconds = 5;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t total() const { return total_; }
  std::size_t used() const { return used_; }
  // The most `used` has been since the start.
  std::size_t peak() const { return peak_; }
  // How often `makeRoom` found no room: new work refused for the budget.
  std::uint64_t refusals() const { return refusals_; }
  // Whether `bytes` more fit in what is left.
  bool fits(std::size_t bytes) const { return used_ <= total_ && bytes <= total_ - used_; }
  // "this relay holds at most <total> bytes of requests, notifications and answers at once"
  std::string refusalReason() const;

  // What ends one piece of work that nobody waits for and that holds memory (an abandoned
  // delivery), giving true, or gives false when none is left.
  void setReclaimer(std::function<bool()> reclaimOne) { reclaimOne_ = std::move(reclaimOne); }
  // Whether `bytes` more fit, after ending, oldest first, as much work that nobody waits for as
  // it takes to make them fit. Must not run inside a call of the work it may end.
  bool makeRoom(std::size_t bytes);

 private:
  friend class MemoryCharge;
  std::size_t total_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t refusals_ = 0;
  std::function<bool()> reclaimOne_;
};

// Bytes taken from one budget, given back when the charge is destroyed or reset. A charge without
// a budget counts nothing.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  // Takes `bytes` whether they fit or not.
  MemoryCharge(MemoryBudget* budget, std::size_t bytes);
  ~MemoryCharge() { reset(); }
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  std::size_t bytes() const { return bytes_; }
  // Holds `bytes` from now on, whether they fit or not (more or fewer than before).
  void resize(std::size_t bytes);
  // Holds `bytes` when they are at most what is held already or the difference fits; gives
  // false, changing nothing, otherwise. Always true without a budget.
  bool tryGrow(std::size_t bytes);
  // Gives every byte back.
  void reset() { resize(0); }

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// `text` held once, shared by everyone who needs it (its spare room given back), its capacity
// charged to `budget` (none: counted nowhere) for as long as anyone holds it.
std::shared_ptr<const std::string> chargedText(std::string text, MemoryBudget* budget);

}  // namespace relay
