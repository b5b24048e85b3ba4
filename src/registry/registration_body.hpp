// A registration's body read from the request: the charset and media type rule of JSON bodies
// (http/json_body.hpp), then the registration's own reader (wire/registration.hpp), straight into
// its four members without building a JSON value. The same acceptance and the same format errors
// as reading the body as a JSON object and then taking the four members from it.
#pragma once

#include "http/request.hpp"
#include "wire/registration.hpp"

namespace relay {

// Reads the request's body (its waiting point) and applies the whole rule.
boost::asio::awaitable<wire::Registration> readRegistration(const HandlerRequest& request);

}  // namespace relay
