#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace relay {
namespace {

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void writeStdout(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void writeStderr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}
int writeStdoutOrError(std::string_view text) {
  return writeAll(STDOUT_FILENO, text);
}

}  // namespace relay
