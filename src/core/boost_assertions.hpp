// What a failed Boost assertion does in a build with assertions (without NDEBUG): the debug and
// fuzz builds define BOOST_ENABLE_ASSERT_DEBUG_HANDLER, and the handler here prints the assertion
// as the C library's assert does and aborts, except for an assertion that a library is known to
// make wrongly, which is let through. Builds with NDEBUG compile Boost's assertions out, as
// before.
//
// Known wrong: Boost.Beast 1.81's request parser asserts "n >= 5" when it comes back to a chunked
// body's last chunk ("0\r\n") with one more byte, which a client whose bytes arrive a few at a
// time can cause. The code after the assertion handles that case (it waits for more bytes); later
// Beast releases changed the assertion. A build with assertions would otherwise abort on a valid
// request.
#pragma once

#include <string_view>

namespace relay {

// Whether the assertion `expression`, made in source file `file`, is one known to be wrong.
bool isKnownWrongAssertion(std::string_view expression, std::string_view file);

}  // namespace relay
