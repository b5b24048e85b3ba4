// Reading a file that holds secrets or what guards them (the relay's tokens file, the signing
// secrets of the relay and of the receiver agent): only its owner may use it.
//
// The file is opened first and its mode checked on the open descriptor, so the file checked is
// the file read. The error texts name the reason, never a byte of the file.
#pragma once

#include <stdexcept>
#include <string>

namespace relay {

// A file that cannot be used: "cannot be read: <the system's reason>", or the text that asks for
// owner-only permissions when its group or other users may read, write or run it.
class OwnerOnlyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text of the file at `path`. Raises OwnerOnlyFileError when it cannot be opened or
// read, or when its mode gives its group or other users any right (chmod 600 or 400 is asked).
std::string readOwnerOnlyFile(const std::string& path);

}  // namespace relay
