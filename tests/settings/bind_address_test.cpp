// VRX_LISTEN_ADDRESS: which texts name an address to bind, and how the listening lines show it.
#include "settings/bind_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace relay {
namespace {

TEST(BindAddress, OneIPv4OrIPv6AddressAndNothingElse) {
  const struct {
    std::string setting;
    std::optional<std::string> urlHost;  // none: refused
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"::", "[::]"},
      {"::1", "[::1]"},
      {"0:0:0:0:0:0:0:1", "[::1]"},
      {" \t::1\n", "[::1]"},  // white space around, as the whole-number settings allow
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"localhost", std::nullopt},
      {"relay.example.org", std::nullopt},
      {"any", std::nullopt},
      {"127.0.0.1:9990", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:9990", std::nullopt},
      {"::1 9990", std::nullopt},
      {"127.1", std::nullopt},
      {"127.0.0.01", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"127.0.0.0/8", std::nullopt},
      {"127.0.0.1,::1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {std::string("127.0.0.1\0x", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.setting + "\"");
    const auto address = bindAddressOf(c.setting);
    ASSERT_EQ(address.has_value(), c.urlHost.has_value());
    if (address) {
      EXPECT_EQ(urlHost(*address), *c.urlHost);
    }
  }
}

}  // namespace
}  // namespace relay
