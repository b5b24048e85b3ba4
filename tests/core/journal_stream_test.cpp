#include "core/journal_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

TEST(JournalStream, NamesOnlyTheStreamWithThatDeviceAndInode) {
  const struct {
    const char* value;
    bool names;
  } cases[] = {
      {"2049:131075", true},
      {"2049:131076", false},
      {"2050:131075", false},
      {"2049:", false},
      {":131075", false},
      {"2049", false},
      {"", false},
      {"2049:131075 ", false},
      {"+2049:131075", false},
      {"2049:131075:1", false},
      {"0x801:131075", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(namesStream(c.value, 2049, 131075), c.names);
  }
}

// The descriptor's own device and inode, as a service manager would write them.
TEST(JournalStream, ChecksTheDescriptorItself) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fds[1], &status), 0);
  const std::string mine = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  EXPECT_TRUE(isJournalStream(fds[1], mine.c_str()));
  EXPECT_FALSE(isJournalStream(fds[1], other.c_str()));
  EXPECT_FALSE(isJournalStream(fds[1], nullptr));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(isJournalStream(fds[1], mine.c_str())) << "a closed descriptor";
}

TEST(JournalStream, PrefixesEveryLine) {
  const struct {
    std::string text;
    Priority priority;
    std::string prefixed;
  } cases[] = {
      {"one line\n", Priority::kInfo, "<6>one line\n"},
      {"record\n  error: x\n  stack: at main\n", Priority::kErr,
       "<3>record\n<3>  error: x\n<3>  stack: at main\n"},
      {"no line break", Priority::kErr, "<3>no line break"},
      {"a\n\nb\n", Priority::kInfo, "<6>a\n<6>\n<6>b\n"},
      {"", Priority::kInfo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(withPriorityPrefixes(c.text, c.priority), c.prefixed);
  }
}

}  // namespace
}  // namespace relay
