#include "wire/forwarded_payload.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay::wire {
namespace {

ForwardedPayload readText(std::string_view text) {
  return readForwardedPayload(parseJson(text).as_object());
}

TEST(ForwardedPayload, WrittenReadsBackEqual) {
  const struct {
    ForwardedPayload payload;
    const char* text;
  } cases[] = {
      {{"t", "b", "Proxy", "", 5000, PayloadMeta{0, std::nullopt, std::nullopt}},
       R"({"title":"t","body":"b","app":"Proxy","icon":"","timeout_ms":5000,)"
       R"("meta":{"proxy_ts":0,"client_ip":null,"user_agent":null}})"},
      {{"t\"", "b\xC3\xA9", "a", "i", -1, PayloadMeta{1741334703, "::1", "curl/8"}},
       "{\"title\":\"t\\\"\",\"body\":\"b\xC3\xA9\",\"app\":\"a\",\"icon\":\"i\",\"timeout_ms\":-1,"
       "\"meta\":{\"proxy_ts\":1741334703,\"client_ip\":\"::1\",\"user_agent\":\"curl/8\"}}"},
      {{"", "", "", "", INT64_MAX, PayloadMeta{-5, "", std::nullopt}},
       R"({"title":"","body":"","app":"","icon":"","timeout_ms":9223372036854775807,)"
       R"("meta":{"proxy_ts":-5,"client_ip":"","user_agent":null}})"},
  };
  for (const auto& c : cases) {
    const std::string written = writeForwardedPayload(c.payload);
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(readText(written), c.payload) << written;
  }
}

// A receiver reads what it gets by the notification's rule; a meta object of another shape is
// left out rather than refused.
TEST(ReadForwardedPayload, LenientLikeTheNotification) {
  const ForwardedPayload bare = readText(R"({"title":"t","body":"b"})");
  EXPECT_EQ(bare, (ForwardedPayload{"t", "b", "Proxy", "", 5000, std::nullopt}));
  for (const char* meta :
       {R"("x")", R"({})", R"({"proxy_ts":"1","client_ip":null,"user_agent":null})",
        R"({"proxy_ts":1,"client_ip":5,"user_agent":null})",
        R"({"proxy_ts":1,"client_ip":null})"}) {
    const std::string text = std::string(R"({"title":"t","body":"b","meta":)") + meta + "}";
    EXPECT_EQ(readText(text).meta, std::nullopt) << text;
  }
  EXPECT_THROW(readText(R"({"title":"t","meta":{}})"), FormatError);
}

}  // namespace
}  // namespace relay::wire
