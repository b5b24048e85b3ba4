#include "agent/receive_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace relay {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> bodyOf(std::string text) {
  co_return text;
}

HandlerRequest request(std::string method, std::string path, std::string body,
                       std::string contentType = "application/json") {
  HandlerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.add("content-type", std::move(contentType));
  r.readBody = [body = std::move(body)] { return bodyOf(body); };
  return r;
}

// The answer to `r`, and the notifications handed on after it.
struct Served {
  Answer answer;
  std::vector<std::string> seen;
};

Served serve(const HandlerRequest& r) {
  asio::io_context io;
  Served served;
  auto route = std::make_shared<ReceiveRoute>(
      ReceiveRoute{"/notify", [&served](Notification n) { served.seen.push_back(n.title); }});
  auto handler = receiveHandler(route);
  auto answer = asio::co_spawn(io, handler(r), asio::use_future);
  io.run();
  served.answer = answer.get();
  return served;
}

TEST(ReceiveRoute, AnswersAtOnceAndHandsOnOnlyGoodNotifications) {
  const struct {
    HandlerRequest request;
    int status;
    std::string body;
    std::size_t handedOn;
  } cases[] = {
      {request("POST", "/notify", R"({"title":"T","body":"B"})"), 200, R"({"ok":true})", 1},
      {request("post", "/notify", R"({"title":"T","body":"B"})"), 200, R"({"ok":true})", 1},
      {request("POST", "/notify", "{"), 422, R"({"detail":"incomplete JSON"})", 0},
      {request("POST", "/notify", "[]"), 422, R"({"detail":"Body must be a JSON object"})", 0},
      {request("POST", "/notify", R"({"body":"B"})"), 422,
       R"({"detail":"Missing/invalid field \"title\""})", 0},
      {request("POST", "/notify", "\xff", "application/json; charset=utf-8"), 422, "", 0},
      {request("GET", "/notify", ""), 404, R"({"detail":"Route not found"})", 0},
      {request("POST", "/other", R"({"title":"T","body":"B"})"), 404,
       R"({"detail":"Route not found"})", 0},
      {request("POST", "/notify/", R"({"title":"T","body":"B"})"), 404,
       R"({"detail":"Route not found"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path);
    const Served s = serve(c.request);
    EXPECT_EQ(s.answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(s.answer.body, c.body);
    }
    EXPECT_EQ(s.seen.size(), c.handedOn);
    EXPECT_EQ(s.answer.headers.get("X-Powered-By"), "notification-receiver/" RELAY_VERSION);
  }
}

}  // namespace
}  // namespace relay
