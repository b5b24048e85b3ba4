/*
 * Writes an answer's HTTP head either through a Beast message (answerMessage, then answerHead) or
 * directly (appendAnswerHead), both adding the same framing fields after the answer's own.
 * appendAnswerHead first scans the answer's fields to learn which framing fields are already
 * there, and refuses those only Beast handles, so a caller can fall back to answerMessage.
 */
#include "http/answer_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "core/ascii_case.hpp"

namespace relay {
namespace http = boost::beast::http;

namespace {

// Writes the digits by hand: version 11 gives "HTTP/1.1", 10 gives "HTTP/1.0", and the code is
// written as exactly three digits, so 204 gives "204".
void appendStatusLine(std::string& head, unsigned version, unsigned code, std::string_view reason) {
  head.append("HTTP/");
  head.push_back(static_cast<char>('0' + version / 10));
  head.push_back('.');
  head.push_back(static_cast<char>('0' + version % 10));
  head.push_back(' ');
  head.push_back(static_cast<char>('0' + code / 100));
  head.push_back(static_cast<char>('0' + code / 10 % 10));
  head.push_back(static_cast<char>('0' + code % 10));
  head.push_back(' ');
  head.append(reason).append("\r\n");
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

http::response<http::string_body> answerMessage(const Answer& answer,
                                                const AnswerFraming& framing) {
  http::response<http::string_body> res;
  res.result(static_cast<unsigned>(answer.status));
  res.version(framing.version);
  for (const auto& [name, value] : answer.headers.fields()) res.insert(name, value);
  if (!answer.headers.contains("content-length")) res.content_length(framing.bodyBytes);
  if (!answer.headers.contains("content-type") && framing.bodyBytes > 0) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  if (!answer.headers.contains("X-Powered-By")) res.set("X-Powered-By", framing.software);
  if (!answer.headers.contains("date")) res.set(http::field::date, framing.date);
  res.keep_alive(framing.keepAlive);
  return res;
}

bool appendAnswerHead(std::string& head, const Answer& answer, const AnswerFraming& framing) {
  bool hasLength = false;
  bool hasType = false;
  bool hasSoftware = false;
  bool hasDate = false;
  for (const auto& field : answer.headers.fields()) {
    const std::string_view name = field.first;
    // A Connection or Transfer-Encoding field changes framing that only Beast's message applies;
    // returning before the reserve and any append leaves `head` as it was.
    if (equalsIgnoreCase(name, "connection") || equalsIgnoreCase(name, "transfer-encoding")) {
      return false;
    }
    hasLength = hasLength || equalsIgnoreCase(name, "content-length");
    hasType = hasType || equalsIgnoreCase(name, "content-type");
    hasSoftware = hasSoftware || equalsIgnoreCase(name, "x-powered-by");
    hasDate = hasDate || equalsIgnoreCase(name, "date");
  }
  head.reserve(head.size() + 256);
  const auto code = static_cast<unsigned>(answer.status);
  // obsolete_reason gives the standard reason phrase for the code, the phrase Beast writes for a
  // message whose reason was not set.
  appendStatusLine(head, framing.version, code,
                   http::obsolete_reason(static_cast<http::status>(code)));
  for (const auto& [name, value] : answer.headers.fields()) appendField(head, name, value);
  if (!hasLength) {
    char digits[24];
    // 24 characters hold the 20 digits of the largest 64-bit size, so to_chars cannot run out of
    // room.
    const auto end = std::to_chars(digits, digits + sizeof digits, framing.bodyBytes).ptr;
    appendField(head, "Content-Length", std::string_view(digits, end - digits));
  }
  if (!hasType && framing.bodyBytes > 0)
    appendField(head, "Content-Type", "text/plain; charset=utf-8");
  if (!hasSoftware) appendField(head, "X-Powered-By", framing.software);
  if (!hasDate) appendField(head, "Date", framing.date);
  // Mirrors keep_alive in answerMessage: HTTP/1.1 keeps the connection alive by default and needs
  // Connection only to close, and HTTP/1.0 needs it only to keep alive.
  if (framing.version >= 11 && !framing.keepAlive) appendField(head, "Connection", "close");
  if (framing.version < 11 && framing.keepAlive) appendField(head, "Connection", "keep-alive");
  head.append("\r\n");
  return true;
}

std::string answerHead(const http::response_header<>& header) {
  std::string head;
  head.reserve(256);
  appendStatusLine(head, header.version(), header.result_int(), header.reason());
  for (const auto& field : header) appendField(head, field.name_string(), field.value());
  head.append("\r\n");
  return head;
}

}  // namespace relay
