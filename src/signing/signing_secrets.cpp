#include "signing/signing_secrets.hpp"

#include <openssl/crypto.h>

#include <optional>

#include "core/file_lines.hpp"
#include "core/owner_only_file.hpp"
#include "signing/base64.hpp"

namespace relay {
namespace {

constexpr std::string_view kPrefix = "whsec_";

void wipeBytes(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The secret of one line, or why the line is none.
std::vector<unsigned char> secretOfLine(std::string_view line) {
  if (!line.starts_with(kPrefix)) {
    throw SigningSecretsError("a secret starts with whsec_");
  }
  std::optional<std::vector<unsigned char>> bytes = bytesOfBase64(line.substr(kPrefix.size()));
  if (!bytes) throw SigningSecretsError("after whsec_ comes padded standard base64 alone");
  if (bytes->size() < SigningSecrets::kMinBytes || bytes->size() > SigningSecrets::kMaxBytes) {
    const std::size_t size = bytes->size();
    wipeBytes(*bytes);
    throw SigningSecretsError("a secret is " + std::to_string(SigningSecrets::kMinBytes) + " to " +
                              std::to_string(SigningSecrets::kMaxBytes) + " bytes, this one " +
                              std::to_string(size));
  }
  return std::move(*bytes);
}

}  // namespace

SigningSecrets SigningSecrets::parse(std::string_view text) {
  SigningSecrets secrets;
  readFileLines<SigningSecretsError>(
      text, [&secrets](std::string_view line) { secrets.keys_.push_back(secretOfLine(line)); });
  if (secrets.keys_.empty()) throw SigningSecretsError("it lists no secret");
  return secrets;
}

SigningSecrets SigningSecrets::readFile(const std::string& path) {
  std::string text;
  try {
    text = readOwnerOnlyFile(path);
  } catch (const OwnerOnlyFileError& e) {
    throw SigningSecretsError(e.what());
  }
  struct Wiped {
    std::string& text;
    ~Wiped() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
  } wiped{text};
  return parse(text);
}

SigningSecrets& SigningSecrets::operator=(SigningSecrets&& other) noexcept {
  if (this != &other) {
    wipe();
    keys_ = std::move(other.keys_);
  }
  return *this;
}

SigningSecrets::~SigningSecrets() {
  wipe();
}

void SigningSecrets::wipe() {
  for (auto& key : keys_) wipeBytes(key);
}

}  // namespace relay
