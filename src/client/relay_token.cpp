#include "client/relay_token.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace relay {
namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string tokenFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw TokenSourceError("cannot read the token file " + path + ": " + std::strerror(errno));
  }
  std::string line;
  std::getline(in, line);
  const std::string token = trimmed(line);
  if (token.empty()) throw TokenSourceError("the token file " + path + " holds no token");
  return token;
}

}  // namespace

std::optional<std::string> relayToken(const std::optional<std::string>& tokenFileFlag,
                                      const std::function<const char*(const char*)>& environment) {
  if (tokenFileFlag) return tokenFromFile(*tokenFileFlag);
  if (const char* file = environment("NOTIFY_TOKEN_FILE"); file != nullptr && *file != '\0') {
    return tokenFromFile(file);
  }
  if (const char* token = environment("NOTIFY_TOKEN"); token != nullptr) {
    const std::string text = trimmed(token);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace relay
