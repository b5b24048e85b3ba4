#include "core/failure.hpp"

#include <execinfo.h>

#include <boost/core/demangle.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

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

namespace {

// The text of one frame. Naming a frame scans the symbol table of its object (dladdr), which
// costs more than the rest of a failed request; a process has a bounded set of return addresses,
// so each is named once.
const std::string& frameText(void* frame) {
  static std::mutex mutex;
  static std::unordered_map<void*, std::string> named;
  std::lock_guard lock(mutex);
  auto it = named.find(frame);
  if (it == named.end()) {
    std::unique_ptr<char*, decltype(&std::free)> symbol(backtrace_symbols(&frame, 1), &std::free);
    it = named.emplace(frame, symbol ? symbol.get()[0] : "?").first;
  }
  return it->second;
}

}  // namespace

std::string stackTraceText() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  std::string text;
  text.reserve(static_cast<std::size_t>(n) * 64);  // a frame's text is about 50 to 100 bytes
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    if (i > 1) text.push_back('\n');
    text.push_back('#');
    text.append(std::to_string(i - 1));
    text.push_back(' ');
    text.append(frameText(frames[i]));
  }
  return text;
}

}  // namespace relay
