// JSON answers: content-type "application/json" (plus "; charset=utf-8" when the text is not
// all ASCII), the compact JSON text as body, content-length in bytes.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "http/request.hpp"

namespace relay {

Answer jsonAnswer(int status, const boost::json::value& value);
// For a body that is already JSON text.
Answer jsonTextAnswer(int status, std::string jsonText);
// The same headers, with the text shared rather than copied (`Answer::sharedBody`): for a large
// body that many answers send.
Answer sharedJsonTextAnswer(int status, SharedBody jsonText);

// Gives "<mediaType>; charset=utf-8" when `text` holds a byte above 127, else `mediaType`.
std::string contentTypeFor(std::string_view mediaType, std::string_view text);

}  // namespace relay
