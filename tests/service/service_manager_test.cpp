#include "service/service_manager.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace relay {
namespace {

TEST(NotifyAddress, PathsAndAbstractNames) {
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
  const struct {
    std::string setting;
    bool valid;
    std::string sunPath;  // the bytes that the address's length covers
  } cases[] = {
      {"/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
      {"@/org/notify/7", true, std::string("\0/org/notify/7", 14)},
      {"/" + longest, false, ""},                             // no room for the terminating zero
      {"@" + longest, true, std::string(1, '\0') + longest},  // fills sun_path exactly
      {"", false, ""},
      {"/", false, ""},
      {"@", false, ""},
      {"run/notify", false, ""},  // relative
      {"vsock:2:1234", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto address = notifyAddress(c.setting);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    ASSERT_EQ(address->length, offsetof(sockaddr_un, sun_path) + c.sunPath.size());
    EXPECT_EQ(std::string(address->address.sun_path, c.sunPath.size()), c.sunPath);
  }
}

}  // namespace
}  // namespace relay
