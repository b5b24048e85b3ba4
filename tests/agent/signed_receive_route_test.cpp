// The receive route with its guards: the allow-list and the signature check refuse before
// anything is shown, and before the body is read wherever the head alone decides.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "agent/receive_route.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;

// The secret the test signs with and the route checks with, in the form SigningSecrets::parse
// reads.
constexpr const char* kRouteSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
constexpr std::string_view kRouteBody = R"({"title":"T","body":"B"})";

// The route is given no clock here, so delivery timestamps come from the system clock to fall
// inside its window.
std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a guarded route did with one request.
struct Outcome {
  Answer answer;
  bool bodyRead = false;
  std::size_t shown = 0;
};

// The defaults describe one good signed delivery from loopback, and cases override fields with
// designated initializers. Making signedBody differ from body yields a bad signature.
struct Delivery {
  std::string peer = "127.0.0.1";
  std::string id = "msg_1";
  // Evaluated for each Delivery object, so every case is stamped when it is built.
  std::int64_t timestamp = secondsNow();
  std::string signedBody = std::string(kRouteBody);  // what the signature covers
  std::string body = std::string(kRouteBody);        // what is sent
  bool signedDelivery = true;
};

// Sets *read when awaited, so the test can tell whether the route read the body at all.
asio::awaitable<std::string> bodyText(std::string text, bool* read) {
  *read = true;
  co_return text;
}

Outcome deliver(const std::shared_ptr<ReceiveRoute>& route, const Delivery& d) {
  Outcome outcome;
  // The route object is shared across cases, so the SignatureCheck inside it keeps accepted ids
  // from one case to the next; only the callback is replaced per call.
  route->onNotification = [&outcome](Notification) { ++outcome.shown; };
  HandlerRequest r;
  r.method = "POST";
  r.path = "/notify";
  // The peer address here is what the allow-list is checked against.
  r.connection = ConnectionInfo{d.peer, 40000, 8080};
  r.headers.add("content-type", "application/json");
  if (d.signedDelivery) {
    r.headers.add("webhook-id", d.id);
    r.headers.add("webhook-timestamp", std::to_string(d.timestamp));
    r.headers.add("webhook-signature", WebhookSigner(SigningSecrets::parse(kRouteSecret))
                                           .signature(d.id, d.timestamp, d.signedBody));
  }
  // read points into outcome, which outlives the io.run() below.
  r.readBody = [body = d.body, read = &outcome.bodyRead] { return bodyText(body, read); };
  asio::io_context io;
  auto answer = asio::co_spawn(io, receiveHandler(route)(r), asio::use_future);
  io.run();
  outcome.answer = answer.get();
  return outcome;
}

// Cases run in order against one route. The second delivery reuses msg_1, so it is refused as a
// replay without being read. A changed body is refused only after reading. A correctly signed body
// that is not a notification gets 422.
TEST(GuardedReceiveRoute, SignedDeliveriesOnly) {
  auto route = std::make_shared<ReceiveRoute>();
  route->endpoint = "/notify";
  route->signatures = std::make_shared<SignatureCheck>(SigningSecrets::parse(kRouteSecret));
  const struct {
    const char* name;
    Delivery delivery;
    int status;
    bool bodyRead;
  } cases[] = {
      {"signed", Delivery{}, 200, true},
      {"the same again", Delivery{}, 401, false},
      {"unsigned", Delivery{.id = "msg_2", .signedDelivery = false}, 401, false},
      {"ten minutes old", Delivery{.id = "msg_3", .timestamp = secondsNow() - 600}, 401, false},
      {"another body", Delivery{.id = "msg_4", .body = R"({"title":"X","body":"B"})"}, 401, true},
      {"signed, not a notification", Delivery{.id = "msg_5", .signedBody = "{}", .body = "{}"}, 422,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = deliver(route, c.delivery);
    EXPECT_EQ(got.answer.status, c.status) << got.answer.body;
    EXPECT_EQ(got.bodyRead, c.bodyRead);
    EXPECT_EQ(got.shown, c.status == 200 ? 1u : 0u);
    // Every signature refusal closes the connection and names the scheme in www-authenticate.
    if (c.status == 401) {
      EXPECT_TRUE(got.answer.body.starts_with(R"({"detail":")")) << got.answer.body;
      EXPECT_TRUE(got.answer.closeConnection);
      EXPECT_EQ(got.answer.headers.get("www-authenticate"), "webhook-signature");
    }
  }
}

TEST(GuardedReceiveRoute, PeersOutsideTheAllowListAreRefusedUnread) {
  auto route = std::make_shared<ReceiveRoute>();
  route->endpoint = "/notify";
  route->allowFrom = NetworkList::parse("10.1.0.0/16, 127.0.0.1", false);
  const struct {
    const char* peer;
    int status;
  } cases[] = {
      {"127.0.0.1", 200}, {"10.1.200.3", 200}, {"::ffff:10.1.0.1", 200},
      {"127.0.0.2", 403}, {"10.2.0.1", 403},   {"::1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const Outcome got = deliver(route, Delivery{.peer = c.peer, .signedDelivery = false});
    EXPECT_EQ(got.answer.status, c.status) << got.answer.body;
    EXPECT_EQ(got.bodyRead, c.status == 200);
    EXPECT_EQ(got.shown, c.status == 200 ? 1u : 0u);
    if (c.status == 403) {
      EXPECT_EQ(got.answer.body, R"({"detail":"This address may not deliver here"})");
      EXPECT_TRUE(got.answer.closeConnection);
    }
  }
}

}  // namespace
}  // namespace relay
