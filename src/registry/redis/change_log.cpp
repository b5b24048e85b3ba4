#include "registry/redis/change_log.hpp"

#include <charconv>

namespace relay {
namespace {

// Reads a decimal number at the front of `text` and drops it; false when there is none.
template <class Number>
bool takeNumber(std::string_view& text, Number& value) {
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(at - text.data()));
  return true;
}

bool takeChar(std::string_view& text, char wanted) {
  if (text.empty() || text.front() != wanted) return false;
  text.remove_prefix(1);
  return true;
}

// "<length>:<url>"
bool takeUrl(std::string_view& text, std::string_view& url) {
  std::size_t length = 0;
  if (!takeNumber(text, length) || !takeChar(text, ':') || length > text.size()) return false;
  url = text.substr(0, length);
  text.remove_prefix(length);
  return true;
}

}  // namespace

std::optional<std::uint64_t> versionOf(std::string_view text) {
  std::uint64_t value = 0;
  if (!takeNumber(text, value) || !text.empty()) return std::nullopt;
  return value;
}

std::optional<ChangeLogEntry> parseChangeLogEntry(std::string_view member) {
  ChangeLogEntry entry;
  if (!takeNumber(member, entry.version) || !takeChar(member, ' ')) return std::nullopt;
  if (member == "*") {
    entry.readAgain = true;
    return entry;
  }
  while (!member.empty()) {
    RegistryChange change{RegistryChange::Kind::removed, {}, {}};
    const char kind = member.front();
    member.remove_prefix(1);
    if (kind == 'a' || kind == 'r') {
      change.kind = kind == 'a' ? RegistryChange::Kind::added : RegistryChange::Kind::refreshed;
      std::int64_t micros = 0;
      if (!takeNumber(member, micros) || !takeChar(member, ':')) return std::nullopt;
      change.stamped = WallTime{std::chrono::microseconds{micros}};
    } else if (kind != 'd') {
      return std::nullopt;
    }
    if (!takeUrl(member, change.url)) return std::nullopt;
    entry.changes.push_back(change);
  }
  if (entry.changes.empty()) return std::nullopt;
  return entry;
}

}  // namespace relay
