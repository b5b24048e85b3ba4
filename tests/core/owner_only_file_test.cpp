// The reader of files that only their owner may use.
#include "core/owner_only_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace relay {
namespace {

// Any group or other bit, whether read, write or execute, refuses the file, while owner bits alone
// let it be read. The text holds a CR, a NUL and 9000 more bytes, so every byte must come back.
TEST(OwnerOnlyFile, ModesThatReadAndModesThatDoNot) {
  const test::TempDir dir("relay-owner-only");
  const std::string text = std::string("first line\r\nsecond\0line", 24) + std::string(9000, 'x');
  const struct {
    mode_t mode;
    bool reads;
  } cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false}, {0604, false},
               {0610, false}, {0602, false}, {0601, false}, {0660, false}};
  const std::string path = dir.file("secret");
  dir.write("secret", text);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    // The same file's mode is changed for each case.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    try {
      // If a refused mode still reads, the check below fails it.
      EXPECT_EQ(readOwnerOnlyFile(path), text);
      EXPECT_TRUE(c.reads);
    } catch (const OwnerOnlyFileError& e) {
      EXPECT_FALSE(c.reads);
      EXPECT_STREQ(e.what(),
                   "its group or other users may use it; allow only its owner (chmod 600 or 400)");
    }
  }
}

// A missing file's message ends with the system's own error text.
TEST(OwnerOnlyFile, OneThatCannotBeReadNamesTheSystemsReason) {
  const test::TempDir dir("relay-owner-only");
  try {
    readOwnerOnlyFile(dir.file("none"));
    ADD_FAILURE() << "read a missing file";
  } catch (const OwnerOnlyFileError& e) {
    EXPECT_STREQ(e.what(), "cannot be read: No such file or directory");
  }
  // A directory opens but does not read (its mode is the temp directory's own, 0700).
  EXPECT_THROW(readOwnerOnlyFile(dir.path().string()), OwnerOnlyFileError);
}

}  // namespace
}  // namespace relay
