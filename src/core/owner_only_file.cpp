#include "core/owner_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay {
namespace {

std::string systemReason(int error) {
  return "cannot be read: " + std::string(std::strerror(error));
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string readOwnerOnlyFile(const std::string& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw OwnerOnlyFileError(systemReason(errno));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) throw OwnerOnlyFileError(systemReason(errno));
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw OwnerOnlyFileError(
        "its group or other users may use it; allow only its owner (chmod 600 or 400)");
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OwnerOnlyFileError(systemReason(errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace relay
