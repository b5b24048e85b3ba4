// Collects the header lines of one answer into the map that the delivery answer carries.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace relay {

class AnswerHeaders {
 public:
  // Takes one raw line as received, with or without its line ending. A status line ("HTTP/...")
  // starts a new answer and drops what an interim or proxy answer left; the empty line ending a
  // head is ignored; a line starting with white space continues the previous header.
  void addLine(std::string_view line);

  // Names in lower case; the values of a repeated header are joined by "," after trailing white
  // space was removed from each.
  const std::map<std::string, std::string>& map() const { return headers_; }
  std::map<std::string, std::string> take() { return std::move(headers_); }

  // The raw bytes taken since the last status line, for capping the size of a head.
  std::size_t headBytes() const { return headBytes_; }

 private:
  std::map<std::string, std::string> headers_;
  std::string lastName_;
  std::size_t headBytes_ = 0;
};

}  // namespace relay
