/*
 * Drives the receive route's handler end to end for a table of requests, checking the answer it
 * gives and how many notifications it hands on. Each request carries a body reader coroutine. The
 * handler is spawned on a fresh io_context and run to completion, and its answer is paired with
 * the titles the route's callback collected. Cases cover good JSON, a lowercase method, malformed
 * or wrongly shaped bodies, failed body reads and paths that do not match exactly.
 */
#include "agent/receive_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace relay {
namespace {

namespace asio = boost::asio;

// The body reader must return an awaitable, so this coroutine wraps a string that is already
// available.
asio::awaitable<std::string> bodyOf(std::string text) {
  co_return text;
}

HandlerRequest request(std::string method, std::string path, std::string body,
                       std::string contentType = "application/json") {
  HandlerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.add("content-type", std::move(contentType));
  // The lambda owns its copy of the body, so the reader stays valid after request() returns.
  r.readBody = [body = std::move(body)] { return bodyOf(body); };
  return r;
}

asio::awaitable<std::string> bodyFailing(std::exception_ptr failure) {
  // Throws before co_return is reached, so the handler meets the failure only when it awaits the
  // body.
  std::rethrow_exception(failure);
  co_return "";
}

// A request whose body read fails with `failure`.
HandlerRequest failingRead(std::exception_ptr failure) {
  HandlerRequest r = request("POST", "/notify", "");
  r.readBody = [failure] { return bodyFailing(failure); };
  return r;
}

// The answer to `r`, and the notifications handed on after it.
struct Served {
  Answer answer;
  std::vector<std::string> seen;
};

// Each call builds its own io_context and route, so cases share no state; served is captured by
// reference and filled while io.run() executes.
Served serve(const HandlerRequest& r) {
  asio::io_context io;
  Served served;
  auto route = std::make_shared<ReceiveRoute>(
      ReceiveRoute{"/notify", [&served](Notification n) { served.seen.push_back(n.title); }});
  auto handler = receiveHandler(route);
  // use_future lets the synchronous test collect the coroutine's result; get() after run()
  // rethrows anything the handler threw.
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
      {failingRead(std::make_exception_ptr(BodyTooLarge())), 413,
       R"({"detail":"Request body exceeds 16777216 bytes"})", 0},
      {failingRead(std::make_exception_ptr(MalformedBody("bad chunk"))), 400,
       R"({"detail":"Request body is malformed: bad chunk"})", 0},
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
    // An empty expected body means only the status is pinned, as in the non-UTF-8 case.
    if (!c.body.empty()) {
      EXPECT_EQ(s.answer.body, c.body);
    }
    EXPECT_EQ(s.seen.size(), c.handedOn);
    // A body that cannot be read whole leaves the connection unusable.
    EXPECT_EQ(s.answer.closeConnection, c.status == 400 || c.status == 413);
    EXPECT_EQ(s.answer.headers.get("X-Powered-By"), "notification-receiver/" RELAY_VERSION);
  }
}

}  // namespace
}  // namespace relay
