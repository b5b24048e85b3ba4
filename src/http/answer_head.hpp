// The head of an answer as bytes: the status line, every field in order as "name: value", and the
// blank line, byte for byte what Beast's serializer writes for the same message. The session
// writes it and the body in one gathered write instead of going through the serializer.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace relay {

// What the session adds to an answer's own fields.
struct AnswerFraming {
  std::size_t bodyBytes = 0;  // the body's length, also when it is not sent (HEAD)
  bool keepAlive = true;
  unsigned version = 11;      // 10 or 11
  std::string_view date;      // the Date field's value
  std::string_view software;  // the X-Powered-By field's value
};

// The answer as a Beast message without its body: the answer's own fields in order, then, each
// only where the answer has no field of that name, Content-Length, Content-Type "text/plain;
// charset=utf-8" (when there is a body), X-Powered-By and Date, then Beast's keep-alive rule.
boost::beast::http::response<boost::beast::http::string_body> answerMessage(
    const Answer& answer, const AnswerFraming& framing);

// Appends the head of answerMessage(answer, framing), as answerHead writes it, without building
// the message. Gives false and appends nothing when the answer's own fields include "connection"
// or "transfer-encoding": rules that only Beast's message applies (answerMessage).
bool appendAnswerHead(std::string& head, const Answer& answer, const AnswerFraming& framing);

// The head of a Beast message as its serializer writes it.
std::string answerHead(const boost::beast::http::response_header<>& header);

}  // namespace relay
