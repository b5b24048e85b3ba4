// The pure parts of the delivery request: the URL check, the settings read from the environment,
// the request's header list, the answer-header map, the redirect chain and the pool of curl
// handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "delivery/answer_headers.hpp"
#include "delivery/delivery_settings.hpp"
#include "delivery/delivery_url.hpp"
#include "delivery/easy_handle_pool.hpp"
#include "delivery/redirect_policy.hpp"
#include "delivery/request_headers.hpp"
#include "support/library_text.hpp"
#include "support/ports.hpp"

namespace relay {
namespace {

TEST(DeliveryUrlTest, AcceptedUrlsGiveTheRequestUrlAndHostHeader) {
  const struct {
    const char* input;
    const char* url;
    const char* host;
  } cases[] = {
      {"http://127.0.0.1:8080/notify?a=1#part", "http://127.0.0.1:8080/notify?a=1#part",
       "127.0.0.1:8080"},
      {"http://example.test:80/x", "http://example.test:80/x", "example.test"},
      {"https://example.test:443/x", "https://example.test:443/x", "example.test"},
      {"http://example.test:443/x", "http://example.test:443/x", "example.test:443"},
      {"https://example.test:80/x", "https://example.test:80/x", "example.test:80"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x", "[::1]:9000"},
      {"http://10.0.0.07:9000/x", "http://10.0.0.7:9000/x", "10.0.0.7:9000"},
      {"http://user:secret@example.test/x", "http://example.test/x", "example.test"},
      {"HTTP://example.test", "http://example.test/", "example.test"},
  };
  for (const auto& c : cases) {
    auto result = checkDeliveryUrl(c.input);
    const auto* target = std::get_if<DeliveryUrl>(&result);
    ASSERT_NE(target, nullptr) << c.input << ": " << std::get<UrlProblem>(result).text;
    EXPECT_EQ(target->url, c.url) << c.input;
    EXPECT_EQ(target->hostHeader, c.host) << c.input;
  }
}

TEST(DeliveryUrlTest, RejectedUrlsSayWhy) {
  const struct {
    const char* input;
    const char* text;
  } cases[] = {
      // The relay's own text for schemes that it does not deliver to; curl's URL parser's
      // message for the others.
      {"http://127.0.0.1:abc/x", "{curl}"},
      {"http://127.0.0.1:99999/x", "{curl}"},
      {"ftp://127.0.0.1/x", "Unsupported scheme \"ftp\" in ftp://127.0.0.1/x"},
      {"gopher://127.0.0.1:70/x", "Unsupported scheme \"gopher\" in gopher://127.0.0.1:70/x"},
      {"http://:8080/x", "{curl}"},
      {"http://a b/x", "{curl}"},
      {"127.0.0.1:8080/x", "{curl}"},
      {"", "{curl}"},
  };
  for (const auto& c : cases) {
    auto result = checkDeliveryUrl(c.input);
    const auto* problem = std::get_if<UrlProblem>(&result);
    ASSERT_NE(problem, nullptr) << c.input << " was accepted";
    EXPECT_TRUE(test::matchesWithCurlsWords(problem->text, c.text)) << c.input;
  }
}

// curl would read a URL with a NUL only up to the NUL and deliver to that shorter URL. The NUL is
// refused wherever it stands, with the text curl gives for any other control character there;
// a NUL written as %00 is sent as named.
TEST(DeliveryUrlTest, ANulIsRefusedLikeTheOtherControlCharacters) {
  using namespace std::string_literals;
  for (const std::string& url :
       {"http://127.0.0.1:1/a\0b"s, "http://127.0.0.1:1/a?q=\0"s, "http://127.0.0.1:1/a#\0"s,
        "http://127.0.0.\0"
        "1:1/a"s,
        "http://127.0.0.1:1/a\0"s}) {
    std::string other = url;
    std::replace(other.begin(), other.end(), '\0', '\x01');
    auto nul = checkDeliveryUrl(url);
    auto control = checkDeliveryUrl(other);
    const auto* refused = std::get_if<UrlProblem>(&nul);
    ASSERT_NE(refused, nullptr) << other << " with a NUL was accepted";
    ASSERT_TRUE(std::holds_alternative<UrlProblem>(control)) << other;
    EXPECT_EQ(refused->text, std::get<UrlProblem>(control).text) << other;
  }
  auto encoded = checkDeliveryUrl("http://127.0.0.1:1/a%00b");
  ASSERT_TRUE(std::holds_alternative<DeliveryUrl>(encoded));
  EXPECT_EQ(std::get<DeliveryUrl>(encoded).url, "http://127.0.0.1:1/a%00b");
}

// Answers are remembered per URL text: asking again, after other URLs and after more URLs than
// are remembered, must give the same answer for the same text and never another URL's.
TEST(DeliveryUrlTest, AskingAgainGivesTheSameAnswer) {
  DeliveryUrlChecks checks;
  const std::vector<std::string> urls = {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b",
                                         "http://10.0.0.07:9000/x", "ftp://127.0.0.1/x",
                                         "http://127.0.0.1:abc/x"};
  const auto text = [](const std::variant<DeliveryUrl, UrlProblem>& answer) {
    if (const auto* target = std::get_if<DeliveryUrl>(&answer)) {
      return target->url + " " + target->hostHeader;
    }
    return "problem: " + std::get<UrlProblem>(answer).text;
  };
  std::vector<std::string> first;
  for (const auto& url : urls) first.push_back(text(checks.check(url)));
  EXPECT_EQ(first[0], "http://127.0.0.1:8080/a 127.0.0.1:8080");
  EXPECT_EQ(first[1], "http://127.0.0.1:8080/b 127.0.0.1:8080");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = urls.size(); i-- > 0;) {
      EXPECT_EQ(text(checks.check(urls[i])), first[i]) << urls[i];
    }
    for (int i = 0; i < 3000; ++i) {
      const std::string other = "http://10.1.0.1:" + std::to_string(1000 + i) + "/n";
      EXPECT_EQ(text(checks.check(other)), other + " 10.1.0.1:" + std::to_string(1000 + i));
    }
  }
}

TEST(DeliverySettingsTest, EachSettingTakesTheFirstVariableSetInItsOrder) {
  using Variables = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Variables variables;
    DeliverySettings expected;
  } cases[] = {
      {"nothing set", {}, {}},
      {"http_proxy for http only", {{"http_proxy", "p"}}, {"p", "", "", "", ""}},
      {"HTTP_PROXY for http only", {{"HTTP_PROXY", "P"}}, {"P", "", "", "", ""}},
      {"http_proxy before HTTP_PROXY",
       {{"http_proxy", "p"}, {"HTTP_PROXY", "P"}},
       {"p", "", "", "", ""}},
      {"https_proxy for https only", {{"https_proxy", "s"}}, {"", "s", "", "", ""}},
      {"HTTPS_PROXY for https only", {{"HTTPS_PROXY", "S"}}, {"", "S", "", "", ""}},
      {"https_proxy before HTTPS_PROXY",
       {{"https_proxy", "s"}, {"HTTPS_PROXY", "S"}},
       {"", "s", "", "", ""}},
      {"all_proxy for both", {{"all_proxy", "a"}}, {"a", "a", "", "", ""}},
      {"ALL_PROXY for both", {{"ALL_PROXY", "A"}}, {"A", "A", "", "", ""}},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", "a"}, {"ALL_PROXY", "A"}},
       {"a", "a", "", "", ""}},
      {"a scheme's own proxy before all_proxy",
       {{"HTTP_PROXY", "P"}, {"all_proxy", "a"}},
       {"P", "a", "", "", ""}},
      {"empty counts as unset",
       {{"http_proxy", ""},
        {"HTTP_PROXY", "P"},
        {"https_proxy", ""},
        {"no_proxy", ""},
        {"NO_PROXY", "n"},
        {"SSL_CERT_FILE", ""}},
       {"P", "", "n", "", ""}},
      {"no_proxy before NO_PROXY",
       {{"no_proxy", "x.test"}, {"NO_PROXY", "y.test"}},
       {"", "", "x.test", "", ""}},
      {"the trust store",
       {{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/certs"}},
       {"", "", "", "/ca.pem", "/certs"}},
      {"names in another letter case are not read",
       {{"Http_Proxy", "x"}, {"HTTPS_proxy", "x"}, {"No_Proxy", "x"}, {"ssl_cert_file", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    const DeliverySettings got = deliverySettingsFrom([&](const char* name) -> const char* {
      auto it = c.variables.find(name);
      return it == c.variables.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.httpProxy, c.expected.httpProxy) << c.name;
    EXPECT_EQ(got.httpsProxy, c.expected.httpsProxy) << c.name;
    EXPECT_EQ(got.noProxy, c.expected.noProxy) << c.name;
    EXPECT_EQ(got.caFile, c.expected.caFile) << c.name;
    EXPECT_EQ(got.caDir, c.expected.caDir) << c.name;
  }
}

TEST(DeliverySettingsTest, TheProxyFollowsTheSchemeOfEachHop) {
  DeliverySettings settings;
  settings.httpProxy = "http://p:3128";
  settings.httpsProxy = "http://s:3128";
  EXPECT_EQ(settings.proxyFor("http://r.test/x"), "http://p:3128");
  EXPECT_EQ(settings.proxyFor("https://r.test/x"), "http://s:3128");
  EXPECT_EQ(settings.proxyFor("http://https.test/x"), "http://p:3128");
}

TEST(AnswerHeadersTest, BuildsTheLowerCaseMapWithRepeatsJoined) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"names lower-cased, values trimmed",
       {"HTTP/1.1 200 OK\r\n", "Content-Type:  application/json \r\n", "X-A:b\r\n", "\r\n"},
       {{"content-type", "application/json"}, {"x-a", "b"}}},
      {"repeats joined after trailing white space is removed",
       {"HTTP/1.1 200 OK\r\n", "x-tag: a \t\r\n", "X-Tag: b\r\n", "x-TAG:  c  \r\n"},
       {{"x-tag", "a,b,c"}}},
      {"empty values kept in the join",
       {"HTTP/1.1 200 OK\r\n", "x-tag:\r\n", "x-tag: b\r\n"},
       {{"x-tag", ",b"}}},
      {"a folded line continues the previous value",
       {"HTTP/1.1 200 OK\r\n", "x-long: one\r\n", "   two  \r\n"},
       {{"x-long", "one two"}}},
      {"an interim answer's headers are dropped",
       {"HTTP/1.1 100 Continue\r\n", "x-early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "x-late: 2\r\n", "\r\n"},
       {{"x-late", "2"}}},
      {"lines without a name are ignored",
       {"HTTP/1.1 200 OK\r\n", "no colon here\r\n", ": nameless\r\n", "x-ok: 1\r\n"},
       {{"x-ok", "1"}}},
      {"only the letters A-Z change, at any place in a long name",
       {"HTTP/1.1 200 OK\r\n", "X-Long-NAME-With@[`{~Z-AZaz-\xC3\x89\xE0-09: v\r\n",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ: letters\r\n"},
       {{"x-long-name-with@[`{~z-azaz-\xC3\x89\xE0-09", "v"},
        {"abcdefghijklmnopqrstuvwxyz", "letters"}}},
      {"repeats joined with other names between them",
       {"HTTP/1.1 200 OK\r\n", "x-b: 1\r\n", "X-A: 2\r\n", "x-c: 3\r\n", "X-B: 4\r\n",
        "x-a: 5\r\n"},
       {{"x-a", "2,5"}, {"x-b", "1,4"}, {"x-c", "3"}}},
  };
  for (const auto& c : cases) {
    AnswerHeaders headers;
    for (const auto& line : c.lines) headers.addLine(line);
    EXPECT_EQ(headers.map(), c.expected) << c.name;
  }
}

TEST(RequestHeadersTest, ListsTheLinesOfEachRequestInTheirOrder) {
  const std::string agent = "user-agent: notification-relay/" RELAY_VERSION;
  const SignatureHeaders signature{"msg_2b", "1797303600", "v1,c2lnbmF0dXJl"};
  const std::string longHost(300, 'h');
  const struct {
    const char* name;
    std::string host;
    HopMethod method;
    std::size_t bodyBytes;
    const SignatureHeaders* signature;
    std::vector<std::string> lines;
  } cases[] = {
      {"POST",
       "127.0.0.1:9000",
       HopMethod::post,
       17,
       nullptr,
       {"Host:", "host: 127.0.0.1:9000", "content-type: application/json", "content-length: 17",
        "accept-encoding: gzip", agent, "Accept:"}},
      {"signed POST",
       "[::1]",
       HopMethod::post,
       0,
       &signature,
       {"Host:", "host: [::1]", "content-type: application/json", "content-length: 0",
        "accept-encoding: gzip", agent, "webhook-id: msg_2b", "webhook-timestamp: 1797303600",
        "webhook-signature: v1,c2lnbmF0dXJl", "Accept:"}},
      {"GET: no body, never signed, never an expect",
       "h.example:8080",
       HopMethod::get,
       1 << 20,
       &signature,
       {"Host:", "host: h.example:8080", "accept-encoding: gzip", agent, "Accept:"}},
      {"POST at the bound of curl's expect",
       "h",
       HopMethod::post,
       RequestHeaders::kExpectAbove,
       nullptr,
       {"Host:", "host: h", "content-type: application/json", "content-length: 1024",
        "accept-encoding: gzip", agent, "Accept:"}},
      {"a long host and a large body",
       longHost,
       HopMethod::post,
       16 * 1024 * 1024,
       nullptr,
       {"Host:", "host: " + longHost, "content-type: application/json", "content-length: 16777216",
        "accept-encoding: gzip", agent, "Accept:", "Expect:"}},
  };
  for (const auto& c : cases) {
    RequestHeaders headers(c.host, c.method, c.bodyBytes, c.signature);
    std::vector<std::string> got;
    for (const curl_slist* node = headers.list(); node; node = node->next)
      got.emplace_back(node->data);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(EasyHandlePoolTest, KeepsHandlesWhoseTransferEndedWellUpToItsBound) {
  EasyHandlePool pool(2);
  auto first = pool.take(100);
  auto second = pool.take(100);
  auto third = pool.take(100);
  CURL* kept = first->get();
  pool.giveBack(std::move(first), CURLE_OK);
  pool.giveBack(std::move(second), CURLE_COULDNT_CONNECT);  // failed: cleaned up
  EXPECT_EQ(pool.idle(), 1u);
  pool.giveBack(std::move(third), CURLE_OK);
  pool.giveBack(std::make_unique<EasyHandle>(100), CURLE_OK);  // past the bound: cleaned up
  EXPECT_EQ(pool.idle(), 2u);

  // Last in, first out: the bound of the new taker, nothing of the last transfer.
  auto again = pool.take(7);
  auto older = pool.take(7);
  EXPECT_NE(again->get(), kept);
  EXPECT_EQ(older->get(), kept);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(older->maxBodyBytes(), 7u);
  EXPECT_FALSE(older->bodyOverflowed());
  EXPECT_STREQ(older->errorText(), "");
  EXPECT_NE(pool.take(7)->get(), kept);  // none idle: a new one
}

// curl keeps the socket error of a failed connection on the handle, past the transfer: a handle
// carrying one would put it into the failure text of a later delivery.
TEST(EasyHandlePoolTest, AHandleThatKeptASocketErrorIsNotReused) {
  const test::RefusedPort refused;
  EasyHandlePool pool;
  auto handle = pool.take(100);
  const std::string url = refused.url("/x");
  handle->set(CURLOPT_URL, url.c_str(), "URL");
  ASSERT_EQ(curl_easy_perform(handle->get()), CURLE_COULDNT_CONNECT);
  EXPECT_NE(handle->errorText()[0], '\0');
  EXPECT_FALSE(EasyHandlePool::reusable(*handle, CURLE_OK));
  pool.giveBack(std::move(handle), CURLE_OK);
  EXPECT_EQ(pool.idle(), 0u);

  auto unused = pool.take(100);
  EXPECT_TRUE(EasyHandlePool::reusable(*unused, CURLE_OK));
  EXPECT_FALSE(EasyHandlePool::reusable(*unused, CURLE_OPERATION_TIMEDOUT));
}

TEST(RedirectPolicyTest, PostFollowsOnly303AndGetFollowsTheFiveRedirects) {
  for (int status : {200, 204, 300, 301, 302, 303, 304, 305, 307, 308, 400, 500}) {
    EXPECT_EQ(isRedirect(HopMethod::post, status), status == 303) << status;
    bool getRedirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    EXPECT_EQ(isRedirect(HopMethod::get, status), getRedirect) << status;
  }
}

TEST(RedirectPolicyTest, ChainStopsAtTheLimitAndAtAVisitedUrl) {
  RedirectChain chain("http://h/0", 2);
  EXPECT_EQ(chain.method(), HopMethod::post);
  EXPECT_FALSE(chain.follow("http://h/1"));
  EXPECT_EQ(chain.method(), HopMethod::get);
  EXPECT_EQ(chain.current(), "http://h/1");

  auto loop = chain.follow("http://h/0");
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->message, "Redirect loop detected");
  EXPECT_EQ(loop->uri, "http://h/0");

  EXPECT_FALSE(chain.follow("http://h/2"));
  auto limit = chain.follow("http://h/3");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->message, "Redirect limit exceeded");
  EXPECT_EQ(limit->uri, "http://h/2");
  EXPECT_EQ(chain.followed(), 2);
}

}  // namespace
}  // namespace relay
