// The relay at its open-file limit: accepting fails for lack of descriptors, and the relay must
// neither exit nor spin, and must serve again once descriptors are free.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/raw_http.hpp"
#include "e2e/relay_process.hpp"

namespace relay::e2e {
namespace {

// User plus system CPU time of `pid`, in clock ticks.
long cpuTicksOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is field 3,
  // utime field 14, stime field 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(DescriptorLimit, AcceptFailuresAreSurvivedWithoutSpinning) {
  auto relay = RelayProcess::listening();
  const pid_t pid = relay->pid();
  const std::uint16_t port = relay->port();
  ASSERT_EQ(
      sendAndRead(port, requestText("POST", "/addClient",
                                    R"({"ip":"h","port":"1","method":"http","endpoint":"/"})"))
          .status,
      200);

  // Leave room for three connections only.
  const rlim_t cap = static_cast<rlim_t>(openDescriptorsOf(pid) + 3);
  const rlimit limit{cap, cap};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 12; ++i) held.push_back(std::make_unique<RawConnection>(port, 5s));
  std::this_thread::sleep_for(300ms);  // the relay now fails to accept the rest

  const long before = cpuTicksOf(pid);
  std::this_thread::sleep_for(1s);
  const long spent = cpuTicksOf(pid) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "the accept loop must not spin";
  EXPECT_TRUE(relay->running());

  held.clear();
  const HttpAnswer report = sendAndRead(port, requestText("GET", "/health"));
  EXPECT_EQ(report.status, 200);
  EXPECT_NE(report.body.find("\"http://h:1/\""), std::string::npos) << "no registration is lost";
}

}  // namespace
}  // namespace relay::e2e
