#include "core/boost_assertions.hpp"

#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>

namespace relay {

bool isKnownWrongAssertion(std::string_view expression, std::string_view file) {
  return expression == "n >= 5" && file.ends_with("/boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace relay

namespace boost {

void assertion_failed(const char* expression, const char* function, const char* file, long line) {
  if (relay::isKnownWrongAssertion(expression, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::abort();
}

void assertion_failed_msg(const char* expression, const char* message, const char* function,
                          const char* file, long line) {
  if (relay::isKnownWrongAssertion(expression, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expression,
               message);
  std::abort();
}

}  // namespace boost
