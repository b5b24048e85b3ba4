#include "core/journal_stream.hpp"

#include <sys/stat.h>

#include <charconv>

namespace relay {
namespace {

// A whole decimal number and nothing else.
bool readNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool namesStream(std::string_view journalStream, std::uint64_t device, std::uint64_t inode) {
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t namedDevice = 0;
  std::uint64_t namedInode = 0;
  return readNumber(journalStream.substr(0, colon), namedDevice) &&
         readNumber(journalStream.substr(colon + 1), namedInode) && namedDevice == device &&
         namedInode == inode;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return namesStream(journalStream, status.st_dev, status.st_ino);
}

std::string withPriorityPrefixes(std::string_view text, Priority priority) {
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(text.size() + 3 * 4);
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart) out.append(prefix, sizeof prefix);
    out.push_back(c);
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace relay
