#include "http/router.hpp"

#include <gtest/gtest.h>

#include <map>

#include "http/json_answer.hpp"
#include "run_awaitable.hpp"

namespace relay {
namespace {

HandlerRequest request(std::string method, std::string path, std::string query = "") {
  HandlerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// A router with the service's three routes; each handler answers with its own name as a JSON
// text holding one non-ASCII character, and counts its calls.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.get("/health", named("health"));
    router_.post("/addClient", named("addClient"));
    router_.post("/notify", named("notify"));
  }

  Handler named(std::string name) {
    return [this, name](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
      ++calls_[name];
      co_return jsonTextAnswer(200, "[\"" + name + " \xC3\xA9\"]");
    };
  }

  Answer dispatch(const HandlerRequest& r) { return test::runAwaitable(router_.dispatch(r)); }

  Router router_;
  std::map<std::string, int> calls_;
};

TEST_F(RouterTest, MethodAndWholePathSelectTheRoute) {
  const struct {
    std::string method;
    std::string path;
    std::string query;
    std::string handler;  // empty: not found
  } cases[] = {
      {"GET", "/health", "", "health"},
      {"GET", "/health", "verbose=1", "health"},
      {"POST", "/addClient", "", "addClient"},
      {"POST", "/notify", "x=1", "notify"},
      // The method is compared upper-cased, so any letter case reaches the route.
      {"post", "/notify", "", "notify"},
      {"Post", "/addClient", "", "addClient"},
      {"get", "/health", "", "health"},
      // The path is compared as whole text, letter case included.
      {"GET", "/health/", "", ""},
      {"GET", "/Health", "", ""},
      {"GET", "/healthz", "", ""},
      {"GET", "/", "", ""},
      {"GET", "", "", ""},
      {"POST", "/notify/", "", ""},
      {"POST", "/addclient", "", ""},
      {"GET", "/health%2F", "", ""},
      // A served path with another method is not found either.
      {"POST", "/health", "", ""},
      {"GET", "/notify", "", ""},
      {"GET", "/addClient", "", ""},
      {"PUT", "/notify", "", ""},
      {"OPTIONS", "/notify", "", ""},
      {"DELETE", "/health", "", ""},
      {"HEAD", "/notify", "", ""},
      {"HEAD", "/addClient", "", ""},
      {"PROPFIND", "/health", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    calls_.clear();
    const Answer a = dispatch(request(c.method, c.path, c.query));
    if (c.handler.empty()) {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "Route not found");
      EXPECT_TRUE(calls_.empty());
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "[\"" + c.handler + " \xC3\xA9\"]");
      EXPECT_EQ(calls_, (std::map<std::string, int>{{c.handler, 1}}));
    }
  }
}

// The router gives HEAD the GET answer whole; the session leaves the body out when it writes
// (serve_stream_test.cpp).
TEST_F(RouterTest, HeadRunsTheGetHandler) {
  const Answer get = dispatch(request("GET", "/health"));
  ASSERT_FALSE(get.body.empty());
  for (const std::string method : {"HEAD", "head", "Head"}) {
    SCOPED_TRACE(method);
    calls_.clear();
    const Answer head = dispatch(request(method, "/health", "x=1"));
    EXPECT_EQ(calls_, (std::map<std::string, int>{{"health", 1}}));
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, get.body);
    EXPECT_EQ(head.headers.fields(), get.headers.fields());
  }
}

TEST_F(RouterTest, NotFoundAnswerIsFifteenBytesWithoutContentType) {
  const Answer first = dispatch(request("GET", "/nowhere"));
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "Route not found");
  EXPECT_EQ(first.headers.fields(),
            (std::vector<std::pair<std::string, std::string>>{{"content-length", "15"}}));
  EXPECT_FALSE(first.closeConnection);

  // The answer is shared: what one request does with its copy does not reach the next.
  Answer changed = dispatch(request("POST", "/nowhere"));
  changed.body.clear();
  changed.headers.set("content-type", "text/html");
  const Answer again = dispatch(request("GET", "/nowhere"));
  EXPECT_EQ(again.body, "Route not found");
  EXPECT_FALSE(again.headers.contains("content-type"));
}

TEST(Router, EmptyRouterFindsNothing) {
  const Router router;
  const HandlerRequest r = request("GET", "/health");
  const Answer a = test::runAwaitable(router.handler()(r));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "Route not found");
}

TEST(Router, HandlerFailuresEscapeTheRouter) {
  Router router;
  router.post("/notify", [](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    throw std::runtime_error("escaped");
    co_return Answer{};
  });
  router.get("/health", [](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    throw std::runtime_error("escaped from GET");
    co_return Answer{};
  });
  const HandlerRequest post = request("POST", "/notify");
  EXPECT_THROW(test::runAwaitable(router.dispatch(post)), std::runtime_error);
  const HandlerRequest head = request("HEAD", "/health");
  EXPECT_THROW(test::runAwaitable(router.dispatch(head)), std::runtime_error);
}

}  // namespace
}  // namespace relay
