// The memory budget's accounting: charges given back however they end, growth refused only when
// it does not fit, forced charges past the total refusing everything new until they are gone.
#include "core/memory_budget.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace relay {
namespace {

TEST(MemoryBudget, ChargesAreGivenBackHoweverTheyEnd) {
  MemoryBudget budget(100);
  {
    MemoryCharge a(&budget, 30);
    MemoryCharge b(&budget, 20);
    EXPECT_EQ(budget.used(), 50u);
    MemoryCharge moved(std::move(a));
    EXPECT_EQ(a.bytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from charge holds none
    EXPECT_EQ(budget.used(), 50u);
    b = std::move(moved);  // b's own 20 go back, the 30 move over
    EXPECT_EQ(budget.used(), 30u);
    std::vector<MemoryCharge> grown;
    grown.emplace_back(&budget, 10);
    grown.emplace_back(&budget, 10);  // the vector moves the first one while it grows
    EXPECT_EQ(budget.used(), 50u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, GrowthIsRefusedOnlyWhenItDoesNotFit) {
  const struct {
    std::size_t held;    // by another charge
    std::size_t before;  // by the charge that grows
    std::size_t to;      // what it asks to hold
    bool granted;
  } cases[] = {
      {0, 0, 100, true},     // exactly the total
      {0, 0, 101, false},    // one byte over
      {60, 30, 40, true},    // growth of 10 into the last 10
      {60, 30, 41, false},   // growth of 11
      {60, 30, 5, true},     // shrinking is always granted
      {120, 0, 0, true},     // nothing more asked while over the total
      {120, 10, 11, false},  // over the total: no growth at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " " << c.before << " -> " << c.to);
    MemoryBudget budget(100);
    MemoryCharge other(&budget, c.held);
    MemoryCharge charge(&budget, c.before);
    EXPECT_EQ(charge.tryGrow(c.to), c.granted);
    EXPECT_EQ(charge.bytes(), c.granted ? c.to : c.before);
    EXPECT_EQ(budget.used(), c.held + charge.bytes());
  }
}

TEST(MemoryBudget, ForcedChargesPastTheTotalRefuseNewWorkUntilTheyAreGone) {
  MemoryBudget budget(100);
  MemoryCharge forced(&budget, 90);
  forced.resize(150);
  EXPECT_EQ(budget.used(), 150u);
  EXPECT_FALSE(budget.fits(0));
  EXPECT_FALSE(budget.fits(1));
  forced.resize(99);
  EXPECT_TRUE(budget.fits(1));
  EXPECT_FALSE(budget.fits(2));
  EXPECT_EQ(budget.refusalReason(),
            "this relay holds at most 100 bytes of requests, notifications and answers at once");
}

// Room is made by ending work nobody waits for, oldest first, only as much as it takes.
TEST(MemoryBudget, RoomIsMadeByEndingWorkNobodyWaitsFor) {
  MemoryBudget budget(100);
  std::vector<MemoryCharge> abandoned;
  for (int i = 0; i < 4; ++i) abandoned.emplace_back(&budget, 20);
  MemoryCharge live(&budget, 10);
  std::size_t ended = 0;
  budget.setReclaimer([&] {
    if (ended == abandoned.size()) return false;
    abandoned[ended++].reset();
    return true;
  });
  EXPECT_TRUE(budget.makeRoom(10));  // 10 left already: nothing ended
  EXPECT_EQ(ended, 0u);
  EXPECT_TRUE(budget.makeRoom(45));  // two ended: 50 left
  EXPECT_EQ(ended, 2u);
  EXPECT_EQ(budget.used(), 50u);
  EXPECT_FALSE(budget.makeRoom(95));  // the live charge stays: everything else ended, no room
  EXPECT_EQ(ended, 4u);
  EXPECT_EQ(budget.used(), 10u);
}

TEST(MemoryBudget, AChargeWithoutABudgetCountsNothing) {
  MemoryCharge none(nullptr, 1000);
  EXPECT_EQ(none.bytes(), 0u);
  EXPECT_TRUE(none.tryGrow(1u << 30));
}

TEST(MemoryBudget, ASharedTextIsChargedOnceUntilItsLastHolderGoes) {
  MemoryBudget budget(1 << 20);
  std::string text;
  text.reserve(4096);  // spare room, given back before the text is held
  text.assign(1000, 'x');
  auto first = chargedText(std::move(text), &budget);
  EXPECT_EQ(*first, std::string(1000, 'x'));
  EXPECT_EQ(budget.used(), first->capacity());
  EXPECT_LT(first->capacity(), 1100u);
  auto second = first;
  EXPECT_EQ(budget.used(), first->capacity());
  first.reset();
  EXPECT_GT(budget.used(), 0u);
  second.reset();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace relay
