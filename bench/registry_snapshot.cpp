// The registry's snapshot (what a notification delivers to) and its health report, timed inside
// one process for the in-memory registry and for the shared registry on Redis, right after one
// receiver was refreshed: the shared registry with its copy brought up to date by the changes, and
// a relay that holds no copy yet (its first read, or one after a gap in the change log), which
// reads the whole registry.
//
// Usage: registry_snapshot <redis-url> <receivers> <rounds>
//   fills both registries with <receivers> receivers (the Redis database must be empty), then
//   times <rounds> of each operation on each side, the sides taking turns. Prints a Markdown
//   table of median milliseconds; fails when a snapshot or a report does not hold every receiver.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/receiver_store.hpp"
#include "registry/redis/redis_registry.hpp"

namespace {

using namespace relay;
using Clock = std::chrono::steady_clock;

boost::asio::io_context io;

template <class T>
T run(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.restart();
  while (!result && !failure) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "registry_snapshot: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<RedisRegistry> connected(const RedisAddress& address) {
  auto registry = std::make_unique<RedisRegistry>(io.get_executor(), address, 10);
  registry->start();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  io.restart();
  while (!registry->ready()) {
    if (Clock::now() > deadline) fail("no connection to Redis");
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return registry;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string url(std::size_t i) {
  return "http://127.0.0.1:9/r/" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: registry_snapshot <redis-url> <receivers> <rounds>");
  const auto parsed = parseRedisAddress(argv[1]);
  if (!std::holds_alternative<RedisAddress>(parsed)) fail("not a Redis URL");
  const RedisAddress address = std::get<RedisAddress>(parsed);
  const std::size_t receivers = std::stoul(argv[2]);
  const int rounds = std::stoi(argv[3]);

  ReceiverStore memory(10);
  auto shared = connected(address);
  for (std::size_t i = 0; i < receivers; ++i) memory.addOrRefresh(url(i));
  {
    // Many registrations in flight at once on the one connection.
    std::size_t done = 0;
    for (std::size_t i = 0; i < receivers; ++i) {
      boost::asio::co_spawn(io, shared->registerUrl(url(i)),
                            [&](std::exception_ptr e, Registration) {
                              if (e) fail("a registration failed");
                              ++done;
                            });
    }
    io.restart();
    while (done < receivers) io.run_one();
  }
  run(shared->healthReport());  // the copy, made once

  struct Side {
    const char* name;
    std::function<std::size_t()> snapshot;  // gives the receivers it holds
    std::function<SharedBody()> report;
    std::vector<double> snapshotMs, reportMs;
    bool freshRelay = false;  // a new registry, without a copy, for each read
  };
  std::size_t refreshed = 0;
  const auto refresh = [&](bool inMemory) {
    const std::string u = url(refreshed++ % receivers);
    if (inMemory) {
      memory.addOrRefresh(u);
    } else {
      run(shared->registerUrl(u));
    }
  };
  std::vector<Side> sides = {
      {"in memory",
       [&] {
         refresh(true);
         return run(memory.removeStaleAndSnapshot()).size();
       },
       [&] {
         refresh(true);
         return run(memory.healthReport());
       },
       {},
       {}},
      {"Redis, the relay's copy brought up to date",
       [&] {
         refresh(false);
         return run(shared->removeStaleAndSnapshot()).size();
       },
       [&] {
         refresh(false);
         return run(shared->healthReport());
       },
       {},
       {}},
  };
  // A relay without a copy: a new registry for each read, its connection made before the clock
  // starts.
  std::unique_ptr<RedisRegistry> fresh;
  sides.push_back({"Redis, a relay without a copy (the whole registry read)",
                   [&] { return run(fresh->removeStaleAndSnapshot()).size(); },
                   [&] { return run(fresh->healthReport()); },
                   {},
                   {},
                   true});
  // Every report lists the first receiver first and the last one last.
  const std::string first = "\"forward_to\":{\"" + url(0) + "\":";
  const std::string last = "\"" + url(receivers - 1) + "\":";
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
      for (bool report : {false, true}) {
        if (side.freshRelay) {
          fresh.reset();
          fresh = connected(address);
        }
        const auto start = Clock::now();
        if (report) {
          const SharedBody body = side.report();
          side.reportMs.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          const std::string text = body.text();
          const auto at = text.rfind(last);
          if (text.find(first) == std::string::npos || at == std::string::npos ||
              text.find(',', at) != std::string::npos) {
            fail(std::string(side.name) + ": a report without every receiver");
          }
        } else {
          const std::size_t got = side.snapshot();
          side.snapshotMs.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          if (got != receivers) fail(std::string(side.name) + ": a snapshot short of receivers");
        }
      }
    }
  }
  std::printf(
      "| side | snapshot (a notification's) | / in memory | GET /health's report | / in memory "
      "|\n");
  std::printf("|---|---|---|---|---|\n");
  const double snapshotBase = median(sides[0].snapshotMs);
  const double reportBase = median(sides[0].reportMs);
  for (const Side& side : sides) {
    const double s = median(side.snapshotMs);
    const double r = median(side.reportMs);
    std::printf("| %s | %.2f ms | %.2f× | %.2f ms | %.2f× |\n", side.name, s, s / snapshotBase, r,
                r / reportBase);
  }
  fresh.reset();
  shared->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  return 0;
}
