#include "wire/error_body.hpp"

#include <gtest/gtest.h>

namespace relay::wire {
namespace {

TEST(ErrorBody, WrittenReadsBackEqual) {
  const struct {
    const char* detail;
    const char* text;
  } cases[] = {
      {"Route not found", R"({"detail":"Route not found"})"},
      {"", R"({"detail":""})"},
      {"say \"hi\"\n\\", R"({"detail":"say \"hi\"\n\\"})"},
      {"caf\xC3\xA9", "{\"detail\":\"caf\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    const std::string written = writeErrorBody(c.detail);
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(readErrorBody(written), c.detail) << written;
  }
}

TEST(ReadErrorBody, NothingWithoutAStringDetail) {
  for (const char* text :
       {"", "boom", "[]", R"({"detail":5})", R"({"Detail":"x"})", R"({"detail":)", R"("detail")"}) {
    EXPECT_EQ(readErrorBody(text), std::nullopt) << text;
  }
  EXPECT_EQ(readErrorBody(R"({"ok":false,"detail":"x","more":[]})"), "x");
}

}  // namespace
}  // namespace relay::wire
