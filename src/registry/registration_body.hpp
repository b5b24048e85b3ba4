// A registration's body read straight into its four members, without building a JSON value.
//
// The same acceptance and the same format errors as reading the body as a JSON object
// (http/json_body.hpp) and then ReceiverAddress::fromJson, for every input: the charset and media
// type rule, then the JSON reader's own error ("syntax error", "incomplete JSON", …), then "Body
// must be a JSON object", then `Missing/invalid field "<key>"` for the first of "ip", "port",
// "method", "endpoint" that is not a non-empty string (for a repeated key the last value counts).
#pragma once

#include <string_view>

#include "http/request.hpp"
#include "registry/receiver_address.hpp"

namespace relay {

// The rule over a body already decoded to UTF-8 text.
ReceiverAddress registrationFromText(std::string_view text);

// Reads the request's body (its waiting point) and applies the whole rule.
boost::asio::awaitable<ReceiverAddress> readRegistration(const HandlerRequest& request);

}  // namespace relay
