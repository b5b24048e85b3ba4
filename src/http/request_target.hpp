// Taking a request in: the path and query of the requested URI from the request target.
//
// The target is origin-form ("/path?query") or absolute-form ("http://host/path?query").
// A target that is neither, one with a fragment, or one whose path segments or query parameters
// hold a bad percent-escape or decode to bytes that are not UTF-8 raises BadRequest. Path and
// query are kept in their encoded form.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace relay {

class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RequestTarget {
  std::string path;
  std::string query;
};

RequestTarget parseRequestTarget(std::string_view target);

}  // namespace relay
