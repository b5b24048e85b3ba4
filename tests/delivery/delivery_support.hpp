// The fixture of the delivery tests: an io_context to run deliveries on and helpers to read
// outcomes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/delivery.hpp"
#include "support/scripted_receiver.hpp"

namespace relay::test {

// The answer, or nothing when the delivery failed.
inline const DeliveryAnswer* answerOf(const DeliveryOutcome& outcome) {
  return std::get_if<DeliveryAnswer>(&outcome);
}

// The failure text, or "(answered <status>)".
inline std::string describe(const DeliveryOutcome& outcome) {
  if (const auto* failure = std::get_if<DeliveryFailure>(&outcome)) return failure->text;
  return "(answered " + std::to_string(std::get<DeliveryAnswer>(outcome).status) + ")";
}

inline boost::asio::awaitable<void> deliverInto(DeliveryClient& client, std::string url,
                                                std::string body,
                                                std::optional<DeliveryOutcome>& outcome) {
  auto op = client.deliver(std::move(url), std::move(body));
  DeliveryOutcome got = co_await std::move(op);
  outcome = std::move(got);
}

class DeliveryFixture : public ::testing::Test {
 protected:
  DeliveryFixture() { std::signal(SIGPIPE, SIG_IGN); }

  // Runs `work` and everything else on the loop until nothing is left, abandoned transfers
  // included.
  void runToEnd(boost::asio::awaitable<void> work) {
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    io.run();
    io.restart();
    ASSERT_TRUE(done);
    if (error) std::rethrow_exception(error);
  }

  DeliveryOutcome deliverOnce(DeliveryClient& client, std::string url, std::string body) {
    std::optional<DeliveryOutcome> outcome;
    runToEnd(deliverInto(client, std::move(url), std::move(body), outcome));
    if (!outcome) return DeliveryFailure{"(the delivery never completed)"};
    return std::move(*outcome);
  }

  boost::asio::io_context io;
};

}  // namespace relay::test
