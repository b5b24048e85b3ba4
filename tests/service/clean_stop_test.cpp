#include "service/clean_stop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace relay {
namespace {

// A client that reads "accepting no new connections" must find the listeners closed: the record
// comes after the stop hooks ran, and still counts the requests under way when the signal came.
TEST(CleanStop, ListenersCloseBeforeTheStoppingRecord) {
  std::vector<std::string> records;
  setRootListener([&](const LogRecord& r) { records.emplace_back(r.message); });
  boost::asio::io_context io;
  StopFront drain;
  std::optional<std::size_t> recordsWhenClosed;
  const auto listener = drain.enrol([&] { recordsWhenClosed = records.size(); });
  std::optional<StopFront::Request> underWay;
  underWay.emplace(&drain);
  CleanStop stop(io, drain, std::nullopt, "");

  ASSERT_EQ(std::raise(SIGTERM), 0);
  io.run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(recordsWhenClosed, 0u);
  EXPECT_EQ(records, (std::vector<std::string>{"Stopping on SIGTERM: accepting no new connections; "
                                               "waiting with no time limit for 1 request under "
                                               "way"}));

  underWay.reset();  // the last request ends: the stop finishes
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], "Stopped: every request under way has finished");
  EXPECT_EQ(stop.exitStatus(), 0);
  setRootListener(nullptr);
}

}  // namespace
}  // namespace relay
