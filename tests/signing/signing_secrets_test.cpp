// The signing secrets file: the lines that read, and those that stop the start with their
// number and without their text.
#include "signing/signing_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signing/base64.hpp"

namespace relay {
namespace {

std::string secretLine(std::size_t size, unsigned char first = 0) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return "whsec_" + base64Text(bytes);
}

TEST(SigningSecrets, LinesThatRead) {
  const std::string text = "# the relay's secrets\n\n  " + secretLine(24) + " \r\n\t" +
                           secretLine(64, 100) + "\n# retired:\n#" + secretLine(32);
  const SigningSecrets secrets = SigningSecrets::parse(text);
  ASSERT_EQ(secrets.keys().size(), 2u);
  EXPECT_EQ(secrets.keys()[0].size(), 24u);
  EXPECT_EQ(secrets.keys()[0][23], 23);
  EXPECT_EQ(secrets.keys()[1].size(), 64u);
  EXPECT_EQ(secrets.keys()[1][0], 100);
}

TEST(SigningSecrets, LinesThatDoNotReadNameTheirLineAndNotTheirText) {
  const std::string good = secretLine(32);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "it lists no secret"},
      {"# none yet\n\n", "it lists no secret"},
      {good.substr(6), "line 1: a secret starts with whsec_"},
      {good + "\nWHSEC_" + good.substr(6), "line 2: a secret starts with whsec_"},
      {"#\n\n" + good + " " + good, "line 3: after whsec_ comes padded standard base64 alone"},
      {good.substr(0, good.size() - 1), "line 1: after whsec_ comes padded standard base64 alone"},
      {"whsec_", "line 1: a secret is 24 to 64 bytes, this one 0"},
      {secretLine(23), "line 1: a secret is 24 to 64 bytes, this one 23"},
      {good + "\n" + secretLine(65), "line 2: a secret is 24 to 64 bytes, this one 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      SigningSecrets::parse(c.text);
      ADD_FAILURE() << "read without an error";
    } catch (const SigningSecretsError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace relay
