#include "http/answer_head.hpp"

namespace relay {

std::string answerHead(const boost::beast::http::response_header<>& header) {
  const unsigned version = header.version();
  const unsigned code = header.result_int();
  std::string head;
  head.reserve(256);
  head.append("HTTP/");
  head.push_back(static_cast<char>('0' + version / 10));
  head.push_back('.');
  head.push_back(static_cast<char>('0' + version % 10));
  head.push_back(' ');
  head.push_back(static_cast<char>('0' + code / 100));
  head.push_back(static_cast<char>('0' + code / 10 % 10));
  head.push_back(static_cast<char>('0' + code % 10));
  head.push_back(' ');
  head.append(header.reason()).append("\r\n");
  for (const auto& field : header) {
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace relay
