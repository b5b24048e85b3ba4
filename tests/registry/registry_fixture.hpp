// Registries under test on a private event loop: the in-memory store or the shared registry on a
// redis-server that the suite starts, both with a clock that the test moves, and the messages
// of the log records they write.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "registry/receiver_store.hpp"
#include "registry/redis/redis_address.hpp"
#include "registry/redis/redis_registry.hpp"
#include "support/server_process.hpp"

namespace relay::test {

enum class RegistryKind { memory, redis };

class RegistryFixture {
 public:
  RegistryFixture() {
    setRootListener([this](const LogRecord& r) { logged.emplace_back(r.message); });
  }
  ~RegistryFixture() {
    setRootListener(nullptr);
    io.restart();
    io.run_for(std::chrono::seconds(2));  // lets stopped links end their work
  }

  static RedisAddress addressOf(const std::string& url) {
    return std::get<RedisAddress>(parseRedisAddress(url));
  }

  // A Redis registry on `url`, started; waits until it is connected when `waitReady`.
  std::unique_ptr<RedisRegistry> redisRegistry(const std::string& url, std::int64_t threshold,
                                               RedisLinkOptions options = {},
                                               bool waitReady = true) {
    auto registry = std::make_unique<RedisRegistry>(
        io.get_executor(), addressOf(url), threshold, [this] { return now; }, options);
    registry->start();
    if (waitReady) {
      EXPECT_TRUE(runUntil([&] { return registry->ready(); })) << "no connection to " << url;
    }
    return registry;
  }

  // Runs the loop until `done` holds; false when 10 seconds passed first.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(std::chrono::milliseconds(10));
      if (io.stopped()) io.restart();
    }
    return true;
  }

  // Runs `task` to its end on the loop: its value, or the failure that came out of it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result = std::move(value);
      done = true;
    });
    if (!runUntil([&] { return done; })) throw std::runtime_error("the operation did not end");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // The messages logged that begin with `prefix`.
  std::vector<std::string> loggedWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& m : logged) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }

  boost::asio::io_context io;
  WallTime now{std::chrono::microseconds{1'700'000'000'000'000}};
  std::vector<std::string> logged;
};

}  // namespace relay::test
