// Failure texts that carry a library's own words: libcurl's messages ("Empty reply from server",
// "Bad hostname", …) change between its versions with no fault of the relay's. A test states what
// the relay writes around them and the kind of failure, and lets "{curl}" stand for the words.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace relay::test {

// Stands for a library's message in an expected text: one line, not empty.
inline constexpr std::string_view kCurlsWords = "{curl}";

// Whether `text` equals `expected`, where one "{curl}" in `expected` (if any) matches any
// message of one line that is not empty.
inline ::testing::AssertionResult matchesWithCurlsWords(std::string_view text,
                                                        std::string_view expected) {
  const auto at = expected.find(kCurlsWords);
  if (at == std::string_view::npos) {
    if (text == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" is not \"" << expected << "\"";
  }
  const std::string_view before = expected.substr(0, at);
  const std::string_view after = expected.substr(at + kCurlsWords.size());
  const bool framed = text.size() > before.size() + after.size() && text.starts_with(before) &&
                      text.ends_with(after);
  const std::string_view words =
      framed ? text.substr(before.size(), text.size() - before.size() - after.size()) : "";
  if (framed && words.find('\n') == std::string_view::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\" is not \"" << before << "\" + a message + \"" << after << "\"";
}

}  // namespace relay::test
