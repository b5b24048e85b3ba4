#include "fanout/payload_meta.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"

namespace relay {
namespace {

TEST(Payload, MembersInOrderExtraMembersDropped) {
  wire::ForwardedPayload payload = wire::forwardedPayload(wire::readNotification(
      parseJson(
          R"({"priority":9,"icon":"i","timeout_ms":"2500","body":"b\u00e9","title":"t\n","app":"a"})")
          .as_object()));
  HandlerRequest request;
  request.connection = ConnectionInfo{"127.0.0.1", 5000, 9990};
  request.headers.add("User-Agent", "one");
  request.headers.add("user-agent", "two");
  const WallTime now{std::chrono::microseconds{1'741'334'703'999'999}};
  payload.meta = payloadMeta(now, request);
  EXPECT_EQ(
      wire::writeForwardedPayload(payload),
      "{\"title\":\"t\\n\",\"body\":\"b\xC3\xA9\",\"app\":\"a\",\"icon\":\"i\",\"timeout_ms\":2500,"
      "\"meta\":{\"proxy_ts\":1741334703,\"client_ip\":\"127.0.0.1\",\"user_agent\":\"one,two\"}}");

  const HandlerRequest bare;
  payload.meta = payloadMeta(now, bare);
  const std::string written = wire::writeForwardedPayload(payload);
  EXPECT_TRUE(
      written.ends_with(R"("meta":{"proxy_ts":1741334703,"client_ip":null,"user_agent":null}})"))
      << written;
}

}  // namespace
}  // namespace relay
