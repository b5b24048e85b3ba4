#include "cli/host_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

TEST(HostForm, NamesAddressesAndNothingElse) {
  const std::string longLabel(63, 'a');
  const struct {
    std::string text;
    bool host;
  } cases[] = {
      {"relay-side.example", true},
      {"desk7", true},
      {"a." + longLabel + ".example", true},
      {"10.0.0.7", true},
      {"[::1]", true},
      {"[fd00::5]", true},
      {"", false},
      {"host:1234", false},  // a port
      {"10.0.0.7:80", false},
      {"[::1]:80", false},
      {"::1", false},  // IPv6 without brackets
      {"[10.0.0.7]", false},
      {"[fe80::1%eth0]", false},  // a zone
      {"user@host", false},
      {"a/b", false},
      {"host name", false},
      {"-host", false},
      {"host-.example", false},
      {"a..b", false},
      {"host.", false},
      {"a" + longLabel, false},  // a label of 64 characters
      {longLabel + "." + longLabel + "." + longLabel + "." + std::string(61, 'b'), true},  // 253
      {longLabel + "." + longLabel + "." + longLabel + "." + std::string(62, 'b'), false},
      {"256.1.1.1", false},  // all digits last: not an address, and not a name
      {"1.2.3", false},
      {"h\xc3\xa9.example", false},  // not ASCII (IDNA is not applied)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUrlHost(c.text), c.host) << c.text;
  }
}

}  // namespace
}  // namespace relay
