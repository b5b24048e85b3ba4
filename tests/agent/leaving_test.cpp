#include "agent/leaving.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

// The relay's two 404s differ in their bodies alone: a route that does not exist answers plain
// text, a URL the registry does not hold a JSON detail.
TEST(Leaving, EachReplyOfTheRelay) {
  const std::string url = "http://10.0.0.5:8080/notify";
  const struct {
    RelayReply reply;
    Removal removal;
    std::string text;
  } cases[] = {
      {RelayAnswer{200, R"({"ok":true,"removed":"http://10.0.0.5:8080/notify"})", ""},
       Removal::removed, "Removed the registration " + url + " from http://relay"},
      {RelayAnswer{404, R"({"detail":"Client not registered: http://10.0.0.5:8080/notify"})", ""},
       Removal::notRegistered, "The registration " + url + " was no longer known to http://relay"},
      {RelayAnswer{404, "Route not found", ""}, Removal::notAllowed,
       "Could not remove the registration " + url +
           " from http://relay: the relay does not allow it (VRX_ALLOW_REMOVE is off); it ends "
           "when it goes stale"},
      {RelayAnswer{403, R"({"detail":"This token does not have the register role"})", ""},
       Removal::failed,
       "Could not remove the registration " + url +
           " from http://relay: POST /removeClient answered 403 This token does not have the "
           "register role; it ends when it goes stale"},
      {RelayAnswer{502, "", ""}, Removal::failed,
       "Could not remove the registration " + url +
           " from http://relay: POST /removeClient answered 502; it ends when it goes stale"},
      {RelayFailure{"Connection refused (http://relay/removeClient)"}, Removal::failed,
       "Could not remove the registration " + url +
           " from http://relay: Connection refused (http://relay/removeClient); it ends when it "
           "goes stale"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removalOf(c.reply), c.removal) << c.text;
    EXPECT_EQ(removalText(c.reply, "http://relay", url), c.text);
  }
}

}  // namespace
}  // namespace relay
