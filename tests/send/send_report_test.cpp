#include "send/send_report.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

RelayReply answer(int status, std::string body) {
  return RelayAnswer{status, std::move(body), "127.0.0.1"};
}

TEST(SendReport, ExitStatusAndMessage) {
  const struct {
    RelayReply reply;
    int status;
    const char* err;
  } cases[] = {
      {answer(200, R"([{"forwarded_to":"http://a/n","ok":true}])"), 0, ""},
      {answer(200, R"([{"forwarded_to":"http://a/n","ok":true},)"
                   R"({"forwarded_to":"http://b/n","ok":false,"detail":"Forward failed: x"}])"),
       1, ""},
      {answer(200, "[]"), 2, "notification-send: no receiver is registered with the relay\n"},
      {RelayFailure{"Connection refused (http://r/notify)"}, 3,
       "notification-send: cannot reach the relay: Connection refused (http://r/notify)\n"},
      {answer(422, R"({"detail":"Missing/invalid field \"title\""})"), 3,
       "notification-send: the relay answered 422: Missing/invalid field \"title\"\n"},
      {answer(502, "Bad\ngateway"), 3,
       "notification-send: the relay answered 502: Bad\\ngateway\n"},
      {answer(200, R"({"ok":true})"), 3,
       "notification-send: the relay's answer is not a list of result records: {\"ok\":true}\n"},
      {answer(200, R"([{"ok":true}])"), 3,
       "notification-send: the relay's answer is not a list of result records: [{\"ok\":true}]\n"},
  };
  for (const auto& c : cases) {
    const SendReport report = reportOf(c.reply, false);
    EXPECT_EQ(report.status, c.status) << c.err;
    EXPECT_EQ(report.err, c.err);
    EXPECT_EQ(reportOf(c.reply, true).status, c.status) << "--json changes only the output";
  }
}

TEST(SendReport, TableHasOneAlignedRowPerReceiver) {
  const SendReport report = reportOf(
      answer(
          200,
          R"([{"forwarded_to":"http://a:1/n","ok":true,"forwarded_to_returned":{"ok":true}},)"
          R"({"forwarded_to":"http://bé:2/n","ok":false,"receiver_http":500,"detail":"boom\nx"},)"
          R"({"forwarded_to":"http://c:3/n","ok":false,"detail":"Forward failed: refused"}])"),
      false);
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.out,
            "RECEIVER       OUTCOME    STATUS  DETAIL\n"
            "http://a:1/n   delivered  2xx     {\"ok\":true}\n"
            "http://bé:2/n  refused    500     boom\\nx\n"
            "http://c:3/n   failed     -       Forward failed: refused\n");
}

TEST(SendReport, JsonPrintsTheAnswerAsItCame) {
  const std::string body = R"([ {"forwarded_to":"http://a/n", "ok":true} ])";
  EXPECT_EQ(reportOf(answer(200, body), true).out, body + "\n");
  EXPECT_EQ(reportOf(answer(422, R"({"detail":"x"})"), true).out, "{\"detail\":\"x\"}\n");
}

TEST(SendReport, LongDetailIsCutOnACharacterBoundary) {
  std::string detail(199, 'x');
  detail += "éééé";
  const SendReport report =
      reportOf(answer(200, R"([{"forwarded_to":"u","ok":false,"receiver_http":500,"detail":")" +
                               detail + R"("}])"),
               false);
  EXPECT_NE(report.out.find(std::string(199, 'x') + "é...\n"), std::string::npos) << report.out;
}

}  // namespace
}  // namespace relay
