#include "core/failure.hpp"

#include <execinfo.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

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

// The own name of one frame, or "" for a frame of a library (the standard library, Boost,
// libc). Naming a frame scans the symbol table of its object (dladdr), which costs
// more than the rest of a failed request; a process has a bounded set of return addresses, so each
// is named once.
// Global on purpose: the names depend only on the process's own executable, so one cache serves
// every thread of the process (hence the lock).
const std::string& cachedOwnFrameName(void* frame) {
  static std::mutex mutex;
  static std::unordered_map<void*, std::string> named;
  std::lock_guard lock(mutex);
  auto it = named.find(frame);
  if (it == named.end()) {
    std::unique_ptr<char*, decltype(&std::free)> symbol(backtrace_symbols(&frame, 1), &std::free);
    it = named.emplace(frame, symbol ? ownFrameName(symbol.get()[0]) : "").first;
  }
  return it->second;
}

// Drops "(anonymous namespace)::", template arguments, parameter lists, ABI tags and clone
// suffixes.
std::string shortName(std::string demangled) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (auto at = demangled.find(kAnonymous); at != std::string::npos;
       at = demangled.find(kAnonymous, at)) {
    demangled.erase(at, kAnonymous.size());
  }
  std::string out;
  int depth = 0;
  for (const char c : demangled) {
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']') {
      depth = std::max(depth - 1, 0);
    } else if (depth == 0) {
      if (c == ' ') break;  // " [clone .actor]", " const"
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ownFrameName(std::string_view symbolText) {
  // "path(mangled+0x1f) [0x55d0c0]"; "path(+0x1f) [...]" when the frame has no name.
  const std::size_t open = symbolText.find('(');
  if (open == std::string_view::npos) return "";
  const std::size_t end = symbolText.find_first_of("+)", open + 1);
  if (end == std::string_view::npos) return "";
  if (end == open + 1) {
    // No exported name: a function of internal linkage. In the program itself (not a shared
    // library) it is the relay's own; its offset in the program finds it (addr2line -e).
    const std::string_view path = symbolText.substr(0, open);
    const std::size_t close = symbolText.find(')', end);
    if (symbolText[end] != '+' || close == std::string_view::npos ||
        path.find(".so") != std::string_view::npos) {
      return "";
    }
    const std::string_view program = path.substr(path.rfind('/') + 1);
    return std::string(program).append(symbolText.substr(end, close - end));
  }
  const std::string mangled(symbolText.substr(open + 1, end - open - 1));
  const std::string name = shortName(boost::core::demangle(mangled.c_str()));
  return name.starts_with("relay::") || name == "main" ? name : "";
}

std::string oneLineTrace(const std::vector<std::string_view>& ownNames) {
  constexpr std::size_t kMostFrames = 8;
  std::string text = "at";
  std::size_t shown = 0;
  std::string_view previous;
  for (const std::string_view name : ownNames) {
    if (name.empty() || name == previous) continue;
    if (shown == kMostFrames) {
      text.append(" < ...");
      break;
    }
    text.append(shown == 0 ? " " : " < ").append(name);
    previous = name;
    ++shown;
  }
  if (shown == 0) text.append(" an unnamed place");
  return text;
}

// Not inlined, so that its return address is its caller's frame.
[[gnu::noinline]] std::string stackTraceText() {
  void* const caller = __builtin_return_address(0);
  void* frames[48];
  const int n = backtrace(frames, 48);
  // The frames before the caller's are this function's and backtrace's own (a sanitizer's
  // interceptor among them).
  int first = 0;
  while (first < n && frames[first] != caller) ++first;
  if (first == n) first = 0;
  std::vector<std::string_view> names;
  names.reserve(static_cast<std::size_t>(n - first));
  for (int i = first; i < n; ++i) names.push_back(cachedOwnFrameName(frames[i]));
  return oneLineTrace(names);
}

}  // namespace relay
