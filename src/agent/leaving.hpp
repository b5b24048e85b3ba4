// Leaving the relay cleanly: on a clean stop the receiver posts its last registration's body to
// POST /removeClient, so that notifications stop coming to it at once instead of when it goes
// stale.
//
// The relay offers the route only when VRX_ALLOW_REMOVE is set. Both "no such route" and "no such
// receiver" are 404; they differ in the body: the relay's 404 for a URL it does not hold is JSON
// with a "detail", its 404 for a route that does not exist is the plain text "Route not found".
// So a 404 whose body reads as a JSON error body means the receiver was not registered (it went
// stale, or another copy removed it); any other 404 means the relay does not allow removals.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "client/relay_client.hpp"

namespace relay {

class Logger;

enum class Removal { removed, notRegistered, notAllowed, failed };

// What the relay's reply to POST /removeClient says.
Removal removalOf(const RelayReply& reply);

// The record that the reply of POST /removeClient to `relayName` gives (`url`: the registered
// URL), for the outcome `removalOf` read from it.
std::string removalText(const RelayReply& reply, const std::string& relayName,
                        const std::string& url);

// Posts `body` to `relayUrl`/removeClient and logs how it went (a failure as a SEVERE record,
// the others at INFO). Never raises.
boost::asio::awaitable<void> leaveRelay(RelayClient& client, std::string relayUrl, std::string body,
                                        std::string url, const Logger& log);

}  // namespace relay
