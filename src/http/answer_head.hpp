// The head of an answer as bytes: the status line, every field in order as "name: value", and the
// blank line, byte for byte what Beast's serializer writes for the same header. The session
// writes it and the body in one gathered write instead of going through the serializer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

namespace relay {

std::string answerHead(const boost::beast::http::response_header<>& header);

}  // namespace relay
