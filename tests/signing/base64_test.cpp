// Base64 in both alphabets, and the strict reading of the padded standard form.
#include "signing/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

std::vector<unsigned char> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, KnownTextsBothWays) {
  // RFC 4648, section 10, and bytes that differ between the two alphabets.
  const struct {
    std::string bytes;
    std::string standard;
    std::string urlSafe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Text(bytesOf(c.bytes)), c.standard);
    EXPECT_EQ(base64UrlText(bytesOf(c.bytes)), c.urlSafe);
    EXPECT_EQ(bytesOfBase64(c.standard), bytesOf(c.bytes));
  }
}

TEST(Base64, OnlyThePaddedStandardFormReads) {
  for (const std::string_view text :
       {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zm9v\n", " Zm9v",
        "Zm9v====", "====", "Z===", "=Zg=", "Zg==Zm9v", "Zm-v", "Zm_v", "Zm9v YmFy"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bytesOfBase64(text));
  }
}

}  // namespace
}  // namespace relay
