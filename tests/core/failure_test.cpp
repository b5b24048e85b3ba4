#include "core/failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

// Frame texts as backtrace_symbols writes them, reduced to the relay's own names.
TEST(StackTrace, KeepsOnlyTheRelaysOwnFramesShortlyNamed) {
  const struct {
    const char* symbolText;
    const char* name;
  } cases[] = {
      {"/usr/bin/"
       "notification-relay(_ZN5relay11startServerERN5boost4asio10io_contextElSt8functionIFNS1_"
       "9awaitableINS_6AnswerENS2_15any_io_executorEEERKNS_14HandlerRequestEEENS_13ServerOptionsE+"
       "0x1f) [0x55d0c0]",
       "relay::startServer"},
      // A member of a class template in an anonymous namespace, a coroutine's clone.
      {"/usr/bin/r(_ZN5relay12_GLOBAL__N_17SessionIiE8readHeadEv.actor+0x10) [0x1]",
       "relay::Session::readHead"},
      {"/usr/bin/r(main+0x8a) [0x1]", "main"},
      {"/usr/bin/r(_ZNSt8functionIFvvEEclEv+0x2) [0x1]", ""},  // std::function<void()>::operator()
      {"/usr/bin/r(_ZN5boost4asio6detail9scheduler3runERNS_6system10error_codeE+0x9) [0x1]", ""},
      {"/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f]", ""},
      // Functions of internal linkage: by their offset in the program, not in a library.
      {"/usr/sbin/notification-relay(+0x1234) [0x55d0c0]", "notification-relay+0x1234"},
      {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6(+0xd2) [0x7f]", ""},
      {"/usr/bin/r(_ZN5relay14stackTraceTextB5cxx11Ev+0x2c) [0x1]", "relay::stackTraceText"},
      {"[0x55d0c0]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbolText);
    EXPECT_EQ(ownFrameName(c.symbolText), c.name);
  }
}

TEST(StackTrace, OneLineOfOwnNames) {
  const struct {
    std::vector<std::string_view> names;
    std::string line;
  } cases[] = {
      {{"relay::a", "", "relay::b", "main"}, "at relay::a < relay::b < main"},
      {{"relay::a", "relay::a", "", "relay::a", "relay::b"}, "at relay::a < relay::b"},
      {{"", ""}, "at an unnamed place"},
      {{}, "at an unnamed place"},
      {{"relay::1", "relay::2", "relay::3", "relay::4", "relay::5", "relay::6", "relay::7",
        "relay::8", "relay::9"},
       "at relay::1 < relay::2 < relay::3 < relay::4 < relay::5 < relay::6 < relay::7 < relay::8 "
       "< ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(oneLineTrace(c.names), c.line);
  }
}

// Where a failure is caught in this test program: one line that names this test's body.
TEST(StackTrace, TheCallersStackIsOneLine) {
  const std::string trace = stackTraceText();
  EXPECT_EQ(trace.find('\n'), std::string::npos) << trace;
  EXPECT_TRUE(trace.starts_with("at ")) << trace;
  EXPECT_EQ(trace.find("std::"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("testing::"), std::string::npos) << trace;
}

}  // namespace
}  // namespace relay
