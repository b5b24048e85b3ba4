/*
 * parseRequestTarget accepts origin-form or absolute-form targets and returns the path and query
 * still encoded. Percent escapes, plus signs and raw UTF-8 are kept exactly as received. It throws
 * BadRequest with a non-empty message for an escape that is not two hex digits, an escape that
 * decodes to bytes that are not UTF-8, a fragment, or a target of neither form.
 */
#include "http/request_target.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ParseRequestTarget, PathAndQueryStayEncoded) {
  const struct {
    std::string target;
    std::string path;
    std::string query;
  } cases[] = {
      {"/", "/", ""},
      {"/health", "/health", ""},
      {"/health?verbose=1", "/health", "verbose=1"},
      {"/x?", "/x", ""},
      {"/x??a", "/x", "?a"},
      {"/x?a=b=c&&d", "/x", "a=b=c&&d"},
      {"/a+b?c=d+e&f", "/a+b", "c=d+e&f"},
      {"/x?a=%2B+%20", "/x", "a=%2B+%20"},
      {"/caf%C3%A9?q=%e2%82%ac", "/caf%C3%A9", "q=%e2%82%ac"},
      {"/a%2Fb/%41", "/a%2Fb/%41", ""},
      {"/caf\xC3\xA9", "/caf\xC3\xA9", ""},
      // Absolute form: only the path and the query count.
      {"http://example.com/health?x=1", "/health", "x=1"},
      {"http://example.com", "/", ""},
      {"http://example.com?x=1", "/", "x=1"},
      {"HTTP://user@example.com:8080/p/q", "/p/q", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget t;
    // ASSERT ends the test at the first target that throws, so t is never read after a failed
    // parse.
    ASSERT_NO_THROW(t = parseRequestTarget(c.target));
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
  }
}

TEST(ParseRequestTarget, RefusedTargets) {
  const std::string targets[] = {
      // Escapes that decode to bytes that are not UTF-8.
      "/%FF",
      "/a/%ff/b",
      "/%C0%AF",
      "/%ED%A0%80",
      "/%C3",
      "/x?a=%FF",
      "/x?%FF=1",
      "/x?a=%C3+",
      "/x?ok=1&a=%E2%82",
      "http://example.com/%FF",
      // Escapes that are not escapes.
      "/%zz",
      "/%4",
      "/%",
      "/a%4g",
      "/x?a=%",
      "/x?a=%G1",
      // Fragments.
      "/x#frag",
      "/x?a=1#f",
      "http://example.com/p#f",
      // Neither origin form nor absolute form.
      "",
      "x",
      "health",
      "*",
      "://x/y",
      "ht tp://x/y",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    try {
      parseRequestTarget(target);
      // Getting here means the target was accepted, which is itself the failure.
      ADD_FAILURE() << "taken in";
    } catch (const BadRequest& e) {
      // Only BadRequest is caught, so any other exception type escapes and fails the test.
      EXPECT_STRNE(e.what(), "");
    }
  }
}

}  // namespace
}  // namespace relay
