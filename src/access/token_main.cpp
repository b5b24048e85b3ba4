// notification-token ROLES: makes a new random token for the relay's tokens file. Prints the
// token on the first line (give it to the client; it is shown once and stored nowhere) and the
// line for the tokens file on the second: "ROLES sha256:HEX". ROLES is a comma-separated list of
// send, register and read.
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <string>

#include "access/token_table.hpp"

namespace {

// 32 random bytes as unpadded base64url, after a prefix that secret scanners can look for.
std::string newToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token = "vrx_";
  unsigned bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      token += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) token += kAlphabet[(bits << (6 - count)) & 0x3f];
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: notification-token ROLES   (ROLES: send,register,read or a part of it)\n";
    return argc == 2 ? EXIT_SUCCESS : 2;
  }
  try {
    relay::parseRoles(argv[1]);
    const std::string token = newToken();
    std::cout << token << "\n"
              << argv[1] << " sha256:" << relay::hexText(relay::sha256(token)) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "notification-token: " << e.what() << "\n";
    return 2;
  }
  return EXIT_SUCCESS;
}
