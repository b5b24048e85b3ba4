#include "core/failure.hpp"

#include <execinfo.h>

#include <boost/core/demangle.hpp>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace relay {

void throwMissingField(std::string_view key) {
  throw FormatError("Missing/invalid field \"" + std::string(key) + "\"");
}

std::string failureText(const std::exception& e) {
  return boost::core::demangle(typeid(e).name()) + ": " + e.what();
}

std::string failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failureText(ex);
  } catch (...) {
    return "unknown failure";
  }
}

std::string stackTraceText() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    if (i > 1) text.push_back('\n');
    text.push_back('#');
    text.append(std::to_string(i - 1));
    text.push_back(' ');
    text.append(symbols ? symbols.get()[i] : "?");
  }
  return text;
}

}  // namespace relay
