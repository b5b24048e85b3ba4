#include "http/request_target.hpp"

#include <algorithm>

#include "codec/charset.hpp"
#include "core/ascii_case.hpp"

namespace relay {
namespace {

// Percent-decodes one component and checks that it is UTF-8.
void checkDecodes(std::string_view component, bool plusIsSpace, const char* what) {
  std::string decoded;
  decoded.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '%') {
      if (i + 2 >= component.size()) {
        throw BadRequest(std::string("Incomplete percent-escape in ") + what);
      }
      const int hi = hexDigitValue(component[i + 1]);
      const int lo = hexDigitValue(component[i + 2]);
      if (hi < 0 || lo < 0) throw BadRequest(std::string("Invalid percent-escape in ") + what);
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  if (findInvalidUtf8(decoded)) {
    throw BadRequest(std::string("Percent-escapes in ") + what + " do not decode to UTF-8");
  }
}

void checkPath(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    checkDecodes(path.substr(start, end - start), false, "the path");
    start = end + 1;
  }
}

void checkQuery(std::string_view query) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view param = query.substr(start, end - start);
    const std::size_t eq = param.find('=');
    checkDecodes(param.substr(0, eq), true, "the query");
    if (eq != std::string_view::npos) checkDecodes(param.substr(eq + 1), true, "the query");
    start = end + 1;
  }
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

RequestTarget parseRequestTarget(std::string_view target) {
  if (target.find('#') != std::string_view::npos) {
    throw BadRequest("Requested URI has a fragment");
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    const std::size_t sep = rest.find("://");
    const bool absolute = sep != std::string_view::npos && sep > 0 &&
                          std::all_of(rest.begin(), rest.begin() + sep, isSchemeChar);
    if (!absolute) throw BadRequest("Requested URI is not absolute");
    rest.remove_prefix(sep + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  RequestTarget out;
  const std::size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (out.path.empty()) out.path = "/";
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  checkPath(out.path);
  checkQuery(out.query);
  return out;
}

}  // namespace relay
