// The tokens file's reader and the bearer check.
#include <gtest/gtest.h>

#include <string>

#include "access/bearer_check.hpp"
#include "access/token_table.hpp"

namespace relay {
namespace {

// The SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(TokenTable, KnownDigest) {
  EXPECT_EQ(hexText(sha256("abc")), kAbcDigest);
}

TEST(TokenTable, LinesThatRead) {
  const std::string digest = std::string("sha256:") + kAbcDigest;
  const TokenTable table = parseTokenTable("# clients\n\n  send,read " + digest +
                                           "  \r\nregister\t" + digest + "\n#end");
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_TRUE(table.entries[0].allows(Role::send));
  EXPECT_TRUE(table.entries[0].allows(Role::read));
  EXPECT_FALSE(table.entries[0].allows(Role::registration));
  EXPECT_EQ(table.entries[1].roles, static_cast<std::uint8_t>(Role::registration));
  EXPECT_EQ(hexText(table.entries[1].digest), kAbcDigest);
}

TEST(TokenTable, LinesThatDoNotReadNameTheirLine) {
  const std::string digest = std::string("sha256:") + kAbcDigest;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"send", "line 1: a line is ROLES sha256:HEX (two fields)"},
      {"send " + digest + " extra", "line 1: a line is ROLES sha256:HEX (two fields)"},
      {"#\nsend,,read " + digest,
       "line 2: unknown role \"\" (the roles are send, register and read)"},
      {"Send " + digest, "line 1: unknown role \"Send\" (the roles are send, register and read)"},
      {"send sha1:" + std::string(kAbcDigest),
       "line 1: the second field must be sha256: and the token's digest"},
      {"send sha256:" + std::string(kAbcDigest).substr(1),
       "line 1: the digest must be 64 lowercase hexadecimal digits"},
      {"send sha256:" + std::string(kAbcDigest).substr(1) + "g",
       "line 1: the digest must be 64 lowercase hexadecimal digits"},
      {"", "it lists no token"},
      {"# only comments\n\n", "it lists no token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseTokenTable(c.text);
      ADD_FAILURE() << "read without an error";
    } catch (const TokenFileError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(BearerCheck, TokensAndRoles) {
  const TokenTable table =
      parseTokenTable("send sha256:" + hexText(sha256("s3cret")) +
                      "\nread,register sha256:" + hexText(sha256("other")) + "\n");
  const struct {
    std::optional<std::string_view> header;
    Role role;
    Access expected;
  } cases[] = {
      {std::nullopt, Role::send, Access::noToken},
      {"", Role::send, Access::noToken},
      {"Bearer", Role::send, Access::noToken},
      {"Bearer ", Role::send, Access::noToken},
      {"Basic czNjcmV0", Role::send, Access::noToken},
      {"Bearers3cret", Role::send, Access::noToken},
      {"Bearer s3cret", Role::send, Access::granted},
      {"bearer   s3cret ", Role::send, Access::granted},
      {"BEARER s3cret", Role::send, Access::granted},
      {"Bearer s3cre", Role::send, Access::unknownToken},
      {"Bearer s3cret2", Role::send, Access::unknownToken},
      {"Bearer s3cret", Role::read, Access::wrongRole},
      {"Bearer other", Role::send, Access::wrongRole},
      {"Bearer other", Role::registration, Access::granted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? std::string(*c.header) : "no header");
    EXPECT_EQ(checkAccess(table, c.header, c.role), c.expected);
  }
}

}  // namespace
}  // namespace relay
