#include "core/boost_assertions.hpp"

#include <gtest/gtest.h>

#include <boost/assert.hpp>

namespace relay {
namespace {

TEST(BoostAssertions, LetsThroughOnlyTheKnownWrongOne) {
  const struct {
    const char* expression;
    const char* file;
    bool letThrough;
  } cases[] = {
      {"n >= 5", "/usr/include/boost/beast/http/impl/basic_parser.ipp", true},
      {"n >= 3", "/usr/include/boost/beast/http/impl/basic_parser.ipp", false},
      {"! skip_", "/usr/include/boost/beast/http/impl/basic_parser.ipp", false},
      {"n >= 5", "/usr/include/boost/beast/http/impl/fields.hpp", false},
      {"n >= 5", "/src/http/basic_parser.ipp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isKnownWrongAssertion(c.expression, c.file), c.letThrough)
        << c.expression << " in " << c.file;
  }
}

#ifndef NDEBUG
TEST(BoostAssertionsDeathTest, AnyOtherFailedAssertionAborts) {
  const int one = 1;
  EXPECT_DEATH(BOOST_ASSERT(one == 2), "Assertion `one == 2' failed");
  EXPECT_DEATH(BOOST_ASSERT_MSG(one == 2, "the reason"), "Assertion `one == 2' failed: the reason");
}
#endif

}  // namespace
}  // namespace relay
