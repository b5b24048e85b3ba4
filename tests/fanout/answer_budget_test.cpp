#include "fanout/answer_budget.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"

namespace relay {
namespace {

DeliveryAnswer answer(int status, std::string body, const char* contentType) {
  DeliveryAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers["content-type"] = contentType;
  return a;
}

std::string record(const DeliveryOutcome& outcome, AnswerBudget& budget) {
  std::string out;
  appendRecordWithinBudget(out, "http://r/", outcome, budget);
  return out;
}

TEST(AnswerBudget, KeepsAnswersWhileTheirRecordsFitAndSaysWhyOthersWereLeftOut) {
  AnswerPool pool(1000);
  AnswerBudget budget(pool, 140);
  const std::string kept =
      R"({"forwarded_to":"http://r/","ok":true,"forwarded_to_returned":{"a":1}})";
  EXPECT_EQ(record(answer(200, R"({"a":1})", "application/json"), budget), kept);
  EXPECT_EQ(budget.kept(), 70u);
  EXPECT_EQ(pool.available(), 930u);

  // Its body fits, its record does not.
  const std::string big = R"({"a":")" + std::string(40, 'x') + R"("})";
  EXPECT_EQ(record(answer(200, big, "application/json"), budget),
            R"({"forwarded_to":"http://r/","ok":true,"answer_left_out":"the answer's record of )"
            R"(111 bytes exceeds what is left of this notification's answer budget (70 of 140 )"
            R"j(bytes)"})j");
  // Its body alone does not fit: never parsed; a refused one keeps the start of its text.
  EXPECT_EQ(record(answer(500, std::string(2000, 'e'), "text/plain"), budget),
            R"({"forwarded_to":"http://r/","ok":false,"receiver_http":500,"detail":")" +
                std::string(1024, 'e') +
                R"(","answer_left_out":"the answer of 2000 bytes exceeds what is left of this )"
                R"j(notification's answer budget (70 of 140 bytes)"})j");
  // A smaller answer still fits after a refusal.
  EXPECT_EQ(record(answer(200, "{}", "application/json"), budget),
            R"({"forwarded_to":"http://r/","ok":true,"forwarded_to_returned":{}})");
  EXPECT_EQ(budget.kept(), 135u);

  // What carries no answer is outside the budget.
  EXPECT_EQ(record(answer(200, std::string(500, ' ') + "[1]", "application/json"), budget),
            R"({"forwarded_to":"http://r/","ok":true})");
  EXPECT_EQ(
      record(DeliveryFailure{"DeliveryError: x"}, budget),
      R"({"forwarded_to":"http://r/","ok":false,"detail":"Forward failed: DeliveryError: x"})");
  // An answer whose text cannot be read is a failed record, kept or not.
  EXPECT_EQ(record(answer(500, std::string(200, '\xFF'), "text/plain; charset=utf-8"), budget)
                .find(R"({"forwarded_to":"http://r/","ok":false,"detail":"Forward failed: )"),
            0u);
  EXPECT_EQ(budget.kept(), 135u);
}

TEST(AnswerBudget, ThePoolIsSharedAndComesBackWithEachBudget) {
  AnswerPool pool(150);
  const DeliveryAnswer a = answer(500, std::string(60, 'e'), "text/plain");
  {
    AnswerBudget first(pool, 1000);
    EXPECT_EQ(record(a, first).find("answer_left_out"), std::string::npos);
    AnswerBudget second(pool, 1000);
    const std::string refused = record(a, second);
    EXPECT_NE(refused.find("exceeds what is left of the answer budget shared by all "
                           "notifications (19 of 150 bytes)"),
              std::string::npos)
        << refused;
  }
  EXPECT_EQ(pool.available(), 150u);
}

TEST(Utf8Prefix, NeverSplitsACharacter) {
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
  const struct {
    std::size_t max;
    std::string prefix;
  } cases[] = {{0, ""},           {2, "ab"}, {3, "ab"},  {4, "ab\xC3\xA9"},
               {6, "ab\xC3\xA9"}, {7, text}, {100, text}};
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(text, c.max), c.prefix) << c.max;
}

}  // namespace
}  // namespace relay
