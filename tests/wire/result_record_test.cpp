#include "wire/result_record.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"

namespace relay::wire {
namespace {

ResultRecordParts partsOf(const ResultRecord& record, const boost::json::value& returned) {
  ResultRecordParts parts;
  parts.forwardedTo = record.forwardedTo;
  parts.ok = record.ok;
  parts.receiverHttp = record.receiverHttp;
  if (record.detail) parts.detail = *record.detail;
  if (record.forwardedToReturned) parts.forwardedToReturned = &returned;
  if (record.answerLeftOut) parts.answerLeftOut = *record.answerLeftOut;
  return parts;
}

// Every form, full and left out: the text the JSON writer would write for the record as an
// object, and it reads back equal.
TEST(ResultRecord, WrittenReadsBackEqual) {
  const boost::json::object returned{{"b", 1}, {"a", boost::json::array{2.5, "x"}}};
  const struct {
    ResultRecord record;
    const char* text;
  } cases[] = {
      {{"http://r:1/n", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"forwarded_to":"http://r:1/n","ok":true})"},
      {{"http://r:1/n", true, std::nullopt, std::nullopt, returned, std::nullopt},
       R"({"forwarded_to":"http://r:1/n","ok":true,"forwarded_to_returned":{"b":1,"a":[2.5,"x"]}})"},
      {{"http://r:1/n", false, 500, "boom\n", std::nullopt, std::nullopt},
       R"({"forwarded_to":"http://r:1/n","ok":false,"receiver_http":500,"detail":"boom\n"})"},
      {{"http://r\xC3\xA9:1/n", false, std::nullopt, "Forward failed: x", std::nullopt,
        std::nullopt},
       "{\"forwarded_to\":\"http://r\xC3\xA9:1/n\",\"ok\":false,\"detail\":\"Forward failed: x\"}"},
      {{"u", true, std::nullopt, std::nullopt, std::nullopt, "too large"},
       R"({"forwarded_to":"u","ok":true,"answer_left_out":"too large"})"},
      {{"u", false, 404, "", std::nullopt, "too large"},
       R"({"forwarded_to":"u","ok":false,"receiver_http":404,"detail":"","answer_left_out":"too large"})"},
  };
  for (const auto& c : cases) {
    const boost::json::value returnedValue = c.record.forwardedToReturned
                                                 ? boost::json::value(*c.record.forwardedToReturned)
                                                 : boost::json::value();
    std::string written = "[";
    appendResultRecord(written, partsOf(c.record, returnedValue));
    EXPECT_EQ(written, std::string("[") + c.text);
    boost::json::object asObject = parseJson(c.text).as_object();
    EXPECT_EQ(writeJson(asObject), c.text);
    EXPECT_EQ(readResultRecord(parseJson(written.substr(1))), c.record) << written;
  }
}

TEST(ReadResultRecord, NothingForAnotherShape) {
  for (const char* text : {
           R"([])",
           R"({"ok":true})",
           R"({"forwarded_to":"u"})",
           R"({"forwarded_to":5,"ok":true})",
           R"({"forwarded_to":"u","ok":"true"})",
           R"({"forwarded_to":"u","ok":false,"receiver_http":"500","detail":"x"})",
           R"({"forwarded_to":"u","ok":false,"detail":7})",
           R"({"forwarded_to":"u","ok":true,"forwarded_to_returned":[1]})",
           R"({"forwarded_to":"u","ok":true,"answer_left_out":false})",
       }) {
    EXPECT_EQ(readResultRecord(parseJson(text)), std::nullopt) << text;
  }
  EXPECT_EQ(forwardFailedDetail("refused"), "Forward failed: refused");
}

}  // namespace
}  // namespace relay::wire
