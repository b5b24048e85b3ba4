// The start-up warning of a receiver open to every peer.
#include "agent/exposure_warning.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ExposureWarning, OnlyBeyondLoopbackWithNeitherGuard) {
  const struct {
    const char* host;
    bool loopback;
  } hosts[] = {{"127.0.0.1", true}, {"127.1.2.3", true},    {"::1", true},
               {"[::1]", true},     {"localhost", true},    {"::ffff:127.0.0.1", true},
               {"0.0.0.0", false},  {"192.168.1.5", false}, {"::", false},
               {"[::]", false},     {"example.org", false}, {"128.0.0.1", false}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(loopbackOnly(h.host), h.loopback);
    EXPECT_EQ(exposureWarning(h.host, 8080, false, false).has_value(), !h.loopback);
    EXPECT_FALSE(exposureWarning(h.host, 8080, true, false));
    EXPECT_FALSE(exposureWarning(h.host, 8080, false, true));
  }
  EXPECT_EQ(*exposureWarning("0.0.0.0", 8080, false, false),
            "Listening on 0.0.0.0 port 8080 with neither --secret-file nor --allow-from: anyone "
            "who reaches this port can show a notification here (and run --exec); give the "
            "relay's signing secrets with --secret-file");
}

}  // namespace
}  // namespace relay
