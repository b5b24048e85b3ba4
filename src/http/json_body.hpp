// Reading a request body as a JSON object.
//
// The charset comes from the content-type's charset parameter (UTF-8 when there is no header,
// no parameter or an unknown name); a content-type that is not a media type raises
// FormatError "Invalid media type: …". The bytes are decoded strictly, parsed as one JSON value,
// and anything but an object raises FormatError "Body must be a JSON object".
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "http/request.hpp"

namespace relay {

// The body decoded to UTF-8 text by the charset rule above (the first half of the whole rule).
std::string jsonBodyText(std::optional<std::string_view> contentType, std::string body);

// Reads the request's body (its waiting point) and applies jsonBodyText. The media type is checked
// before the body is read.
boost::asio::awaitable<std::string> readJsonBodyText(const HandlerRequest& request);

// The whole rule over a body already read.
boost::json::object parseJsonObjectBody(std::optional<std::string_view> contentType,
                                        std::string body);

// Reads the request's body (its waiting point) and applies parseJsonObjectBody. The media type
// is checked before the body is read.
boost::asio::awaitable<boost::json::object> readJsonObject(const HandlerRequest& request);

}  // namespace relay
