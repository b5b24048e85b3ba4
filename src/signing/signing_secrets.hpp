// The signing secrets file, shared by the relay (VRX_SIGNING_SECRET_FILE) and the receiver agent
// (--secret-file, NOTIFY_SECRET_FILE).
//
// Each line that is not empty and does not start with '#' is one secret in the Standard Webhooks
// form: "whsec_" and the padded standard base64 of 24 to 64 bytes (a 32-byte secret:
// `printf 'whsec_%s\n' "$(openssl rand -base64 32)"`). White space around it is allowed. Several
// lines are several secrets: the relay signs with each, the agent accepts a signature by any, so
// a new secret is added on both sides before the old one is retired. The file must be readable
// by its owner only (core/owner_only_file.hpp).
//
// The secrets are kept as their bytes, wiped from memory when the value goes, and never written
// anywhere: an error names the line and what is wrong with it, never its text.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// A secrets file that cannot be used: "line N: …", "it lists no secret", or the reason the file
// cannot be read.
class SigningSecretsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SigningSecrets {
 public:
  static constexpr std::size_t kMinBytes = 24;
  static constexpr std::size_t kMaxBytes = 64;

  // The secrets of a file's text, in the order of its lines. Raises SigningSecretsError.
  static SigningSecrets parse(std::string_view text);
  // The secrets of the file at `path`; raises SigningSecretsError when it cannot be read, when
  // its group or other users may use it, or when its text does not parse.
  static SigningSecrets readFile(const std::string& path);

  SigningSecrets() = default;
  SigningSecrets(SigningSecrets&&) noexcept = default;
  SigningSecrets& operator=(SigningSecrets&& other) noexcept;
  SigningSecrets(const SigningSecrets&) = delete;
  SigningSecrets& operator=(const SigningSecrets&) = delete;
  ~SigningSecrets();

  // Each secret's bytes (the base64 decoded), in file order.
  const std::vector<std::vector<unsigned char>>& keys() const { return keys_; }

 private:
  void wipe();

  std::vector<std::vector<unsigned char>> keys_;
};

}  // namespace relay
