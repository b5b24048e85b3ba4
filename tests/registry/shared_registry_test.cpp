// The shared registry's own parts: its setting, the staleness cut-off, relays whose passes run at
// once, and the connection to a real redis-server that goes away, stalls, asks for a password or
// forgets the scripts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <set>

#include "core/failure.hpp"
#include "registry/registry_fixture.hpp"
#include "support/ports.hpp"

namespace relay::test {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

TEST(RedisAddressSetting, FormsAndRefusals) {
  const struct {
    const char* text;
    const char* masked;  // or the end of the message for a refusal
    bool accepted;
  } cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379", true},
      {"redis://cache.local:7000/3", "redis://cache.local:7000/3", true},
      {"redis://[::1]:6379/0", "redis://[::1]:6379", true},
      {"redis://app:pa%40ss:w%2Frd@h:1/", "redis://app:***@h:1", true},
      {"redis://:secret@h:65535", "redis://:***@h:65535", true},
      {"rediss://cache.local:6380/2", "rediss://cache.local:6380/2", true},
      {"rediss://app:secret@10.0.0.5:6380", "rediss://app:***@10.0.0.5:6380", true},
      {"unix:///run/redis/redis.sock", "unix:///run/redis/redis.sock", true},
      {"unix:///run/redis/redis.sock?db=3", "unix:///run/redis/redis.sock?db=3", true},
      {"redis+unix://:secret@/run/redis.sock?db=0", "unix://:***@/run/redis.sock", true},
      {"unix://app:secret@/tmp/a%20b.sock", "unix://app:***@/tmp/a b.sock", true},
      {"redis+sentinel://s1:26379,[::1]:26380/mymaster/4",
       "redis+sentinel://s1:26379,[::1]:26380/mymaster/4", true},
      {"redis+sentinel://:secret@s1:26379/mymaster?sentinel_password=secret2",
       "redis+sentinel://:***@s1:26379/mymaster?sentinel_password=***", true},
      {"redis+sentinel://s1:26379/m/?sentinel_user=watch&sentinel_password=secret",
       "redis+sentinel://s1:26379/m?sentinel_user=watch&sentinel_password=***", true},
      {"http://h:6379",
       "the value does not begin with redis://, rediss://, unix://, redis+unix://, "
       "redis+sentinel:// or rediss+sentinel://",
       false},
      {"rediss+sentinel://:secret@s1:26380/m/1", "rediss+sentinel://:***@s1:26380/m/1", true},
      {"redis:///x.sock",
       "the host is missing; a Unix socket is written unix:///path/to/socket[?db=N]", false},
      {"rediss://h", "the port is missing", false},
      {"rediss:///x.sock", "the host is missing", false},
      {"unix://run/redis.sock", "the socket path does not begin with /", false},
      {"unix:///run/redis.sock?db=x", "the database is not a whole number", false},
      {"unix:///run/redis.sock?db", "a parameter without =value", false},
      {"unix:///run/redis.sock?timeout=1", "an unknown parameter (only db=N is known)", false},
      {"unix:///", "the socket path names no file", false},
      {"unix:///run/redis/", "the socket path names no file", false},
      {"unix:///%00x", "the socket path holds a zero byte", false},
      {"unix://secret@/run/redis.sock", "the user is not followed by :password", false},
      {"redis+sentinel://s1:26379", "the master's name is missing", false},
      {"redis+sentinel://s1:26379,s2/m", "the port is missing", false},
      {"redis+sentinel://s1:26379,/m", "the port is missing", false},
      {"redis+sentinel://s1:26379/",
       "the master's name is missing or holds spaces or control characters", false},
      {"redis+sentinel://s1:26379/m%20n",
       "the master's name is missing or holds spaces or control characters", false},
      {"redis+sentinel://s1:26379/m/x", "the database is not a whole number", false},
      {"redis+sentinel://s1:26379/m?sentinel_password=", "the sentinel_password is empty", false},
      {"redis+sentinel://s1:26379/m?sentinel_user=u", "a sentinel_user without a sentinel_password",
       false},
      {"redis+sentinel://s1:26379/m?password=secret",
       "an unknown parameter (sentinel_user, sentinel_password and wait_replicas are known)",
       false},
      {"redis+sentinel://s1:26379/m?wait_replicas=1&sentinel_password=secret",
       "redis+sentinel://s1:26379/m?sentinel_password=***&wait_replicas=1", true},
      {"redis+sentinel://s1:26379/m?wait_replicas=10",
       "wait_replicas is not a whole number from 0 to 9", false},
      {"redis+sentinel://s1:26379/m?wait_replicas=",
       "wait_replicas is not a whole number from 0 to 9", false},
      {"redis://h", "the port is missing", false},
      {"redis://h:", "the port is not a number", false},
      {"redis://h:0", "the port is not between 1 and 65535", false},
      {"redis://h:65536", "the port is not between 1 and 65535", false},
      {"redis://:6379", "the host is missing or holds characters a host cannot hold", false},
      {"redis://h:6379/x", "the database is not a whole number", false},
      {"redis://secret@h:6379", "the user is not followed by :password", false},
      {"redis://u:@h:6379", "the password is empty", false},
      {"redis://u:%zzsecret@h:6379", "a bad percent-escape in the user or the password", false},
      {"redis://[::1:6379", "an IPv6 address without its closing ]", false},
      {"redis://h h:1", "the host is missing or holds characters a host cannot hold", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseRedisAddress(c.text);
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<RedisAddress>(parsed)) << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<RedisAddress>(parsed).maskedText(), c.masked);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_TRUE(std::get<std::string>(parsed).ends_with(c.masked))
          << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<std::string>(parsed).find("secret"), std::string::npos);
    }
  }
  const auto decoded = std::get<RedisAddress>(parseRedisAddress("redis://app:pa%40ss:w%2Frd@h:1"));
  EXPECT_EQ(decoded.user, "app");
  EXPECT_EQ(decoded.password, "pa@ss:w/rd");
  // The longest path a Unix socket address holds, and one byte more.
  const std::string longest = "unix:///" + std::string(106, 's');
  EXPECT_EQ(std::get<RedisAddress>(parseRedisAddress(longest)).socketPath.size(), 107u);
  EXPECT_TRUE(std::get<std::string>(parseRedisAddress(longest + "s"))
                  .ends_with("the socket path is longer than 107 bytes"));
}

// What each form gives the connection, and the form that a refusal names.
TEST(RedisAddressSetting, TransportsSentinelsAndTheFormNamed) {
  using Transport = RedisAddress::Transport;
  const auto unix = std::get<RedisAddress>(parseRedisAddress("unix://:pw@/run/r.sock?db=5"));
  EXPECT_EQ(unix.transport, Transport::unixSocket);
  EXPECT_EQ(unix.socketPath, "/run/r.sock");
  EXPECT_EQ(unix.password, "pw");
  EXPECT_EQ(unix.db, 5);
  EXPECT_EQ(std::get<RedisAddress>(parseRedisAddress("rediss://h:1")).transport, Transport::tls);
  EXPECT_EQ(std::get<RedisAddress>(parseRedisAddress("redis://h:1")).transport, Transport::tcp);
  EXPECT_EQ(std::get<RedisAddress>(parseRedisAddress("redis+sentinel://h:1/m")).transport,
            Transport::tcp);
  EXPECT_EQ(std::get<RedisAddress>(parseRedisAddress("rediss+sentinel://h:1/m")).transport,
            Transport::tls);

  const auto sentinel = std::get<RedisAddress>(parseRedisAddress(
      "redis+sentinel://app:m%40ster@a:1,[::1]:2/the%2Dmaster/7?sentinel_user=w&sentinel_password="
      "s%26p"));
  EXPECT_TRUE(sentinel.viaSentinel());
  ASSERT_EQ(sentinel.sentinels.size(), 2u);
  EXPECT_EQ(sentinel.sentinels[0].host, "a");
  EXPECT_EQ(sentinel.sentinels[0].port, 1);
  EXPECT_EQ(sentinel.sentinels[1].host, "::1");
  EXPECT_EQ(sentinel.sentinels[1].port, 2);
  EXPECT_EQ(sentinel.masterName, "the-master");
  EXPECT_EQ(sentinel.db, 7);
  EXPECT_EQ(sentinel.user, "app");
  EXPECT_EQ(sentinel.password, "m@ster");
  EXPECT_EQ(sentinel.sentinelUser, "w");
  EXPECT_EQ(sentinel.sentinelPassword, "s&p");
  EXPECT_EQ(sentinel.waitReplicas, 0);
  EXPECT_EQ(std::get<RedisAddress>(parseRedisAddress("redis+sentinel://a:1/m?wait_replicas=2"))
                .waitReplicas,
            2);
  EXPECT_FALSE(std::get<RedisAddress>(parseRedisAddress("redis://h:1")).viaSentinel());

  const struct {
    const char* text;
    const char* form;
  } refusals[] = {
      {"redis://h", "redis://[user:password@]host:port[/db]"},
      {"rediss://h", "rediss://[user:password@]host:port[/db]"},
      {"unix://x", "unix://[[user]:password@]/path/to/socket[?db=N]"},
      {"redis+unix://x", "unix://[[user]:password@]/path/to/socket[?db=N]"},
      {"redis+sentinel://h:1",
       "redis+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]"},
      {"rediss+sentinel://h:1",
       "rediss+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]"},
      {"memcached://h:1", "redis://[user:password@]host:port[/db]"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    EXPECT_TRUE(std::get<std::string>(parseRedisAddress(r.text))
                    .starts_with("expected " + std::string(r.form) + ": "));
  }
}

TEST(StaleCutoff, AgreesWithTheStalenessRule) {
  constexpr std::int64_t kMinute = 60'000'000;
  const WallTime now{microseconds{1'700'000'000'000'000}};
  for (std::int64_t threshold :
       {INT64_MIN, std::int64_t{-1'000'000}, std::int64_t{-2}, std::int64_t{-1}, std::int64_t{0},
        std::int64_t{1}, std::int64_t{10}, std::int64_t{1'000'000}, INT64_MAX}) {
    const std::int64_t cutoff = staleCutoff(now, threshold);
    for (std::int64_t minutes : {-3, -2, -1, 0, 1, 2, 10, 11, 12}) {
      for (std::int64_t offset : {-1, 0, 1}) {
        const WallTime stamped = now - microseconds{minutes * kMinute + offset};
        EXPECT_EQ(isStale(stamped, now, threshold), stamped.time_since_epoch().count() <= cutoff)
            << "threshold " << threshold << " age " << minutes << " min " << offset << " µs";
        // The scripts' form, the server's now minus the least stale age.
        EXPECT_EQ(isStale(stamped, now, threshold), (now - stamped).count() >= staleAge(threshold))
            << "threshold " << threshold << " age " << minutes << " min " << offset << " µs";
      }
    }
  }
}

class SharedRegistry : public ::testing::Test, public RegistryFixture {
 protected:
  RedisServer redis;
};

// Two relays run their passes at the same moment over the same stale receivers.
TEST_F(SharedRegistry, ConcurrentPassesRemoveAndLogEachUrlOnce) {
  auto first = redisRegistry(redis.url(), -1);  // every entry is stale at once
  auto second = redisRegistry(redis.url(), -1);
  std::set<std::string> all;
  for (int i = 0; i < 300; ++i) {
    const std::string url = "http://r:1/" + std::to_string(i);
    all.insert(url);
    run((i % 2 ? first : second)->registerUrl(url));
  }
  int done = 0;
  ReceiverSnapshot left[2];
  auto passOf = [](RedisRegistry& registry, ReceiverSnapshot& out,
                   int& doneCount) -> boost::asio::awaitable<void> {
    out = co_await registry.removeStaleAndSnapshot();
    ++doneCount;
  };
  boost::asio::co_spawn(io, passOf(*first, left[0], done), boost::asio::detached);
  boost::asio::co_spawn(io, passOf(*second, left[1], done), boost::asio::detached);
  ASSERT_TRUE(runUntil([&] { return done == 2; }));
  const auto removed = loggedWith("Removing stale client ");
  std::multiset<std::string> once;
  for (const auto& m : removed) once.insert(m.substr(std::string("Removing stale client ").size()));
  EXPECT_EQ(removed.size(), all.size());
  EXPECT_EQ(std::set<std::string>(once.begin(), once.end()), all);
  EXPECT_TRUE(left[0].empty());
  EXPECT_TRUE(left[1].empty());
}

TEST_F(SharedRegistry, UnavailableWhileRedisIsGoneThenRecovers) {
  RedisLinkOptions quick;
  quick.retryCap = 200ms;
  auto registry = redisRegistry(redis.url(), 10, quick);
  run(registry->registerUrl("http://kept:1/"));
  redis.stop();
  ASSERT_TRUE(runUntil([&] {
    return !loggedWith("Registry: no connection to Redis (Connection refused)").empty();
  }));
  EXPECT_FALSE(registry->ready());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run(registry->registerUrl("http://new:1/"));
      ADD_FAILURE() << "registered without Redis";
    } catch (const Unavailable& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Registry unavailable: ")) << e.what();
    }
  }
  EXPECT_THROW(run(registry->healthReport()), Unavailable);
  EXPECT_THROW(run(registry->removeStaleAndSnapshot()), Unavailable);
  EXPECT_FALSE(loggedWith("Registry: connection to Redis lost (").empty());

  redis.start();  // without persistence: an empty registry, and the scripts are gone
  ASSERT_TRUE(runUntil([&] { return registry->ready(); }));
  EXPECT_EQ(run(registry->registerUrl("http://new:1/")), Registration::added);
  EXPECT_EQ(run(registry->count()), 1u);
}

// Before its first connection the registry has no scripts loaded: every operation raises
// Unavailable (a 503), none fails otherwise (a 500).
TEST_F(SharedRegistry, NeverConnectedRaisesUnavailableFromEveryOperation) {
  const RefusedPort nobody;
  auto registry =
      redisRegistry("redis://127.0.0.1:" + std::to_string(nobody.port()), 10, {}, false);
  const struct {
    const char* operation;
    std::function<void()> call;
  } operations[] = {
      {"register", [&] { run(registry->registerUrl("http://a:1/")); }},
      {"pass", [&] { run(registry->removeStaleAndSnapshot()); }},
      {"report", [&] { run(registry->healthReport()); }},
      {"count", [&] { run(registry->count()); }},
      {"remove", [&] { run(registry->removeUrl("http://a:1/")); }},
  };
  for (const auto& o : operations) {
    SCOPED_TRACE(o.operation);
    EXPECT_THROW(o.call(), Unavailable);
  }
  registry->stop();
}

TEST_F(SharedRegistry, CommandTimeOutDropsTheConnectionThenRecovers) {
  RedisLinkOptions quick;
  quick.commandTimeout = 300ms;
  quick.connectTimeout = 300ms;
  quick.retryCap = 200ms;
  auto registry = redisRegistry(redis.url(), 10, quick);
  redis.pause();
  try {
    run(registry->registerUrl("http://a:1/"));
    ADD_FAILURE() << "a stalled Redis answered";
  } catch (const Unavailable& e) {
    EXPECT_EQ(std::string(e.what()), "Registry unavailable: Redis did not answer within 300 ms");
  }
  EXPECT_FALSE(registry->ready());
  redis.resume();
  ASSERT_TRUE(runUntil([&] { return registry->ready(); }));
  EXPECT_EQ(run(registry->registerUrl("http://a:1/")), Registration::refreshed);
}

TEST_F(SharedRegistry, ScriptsThatRedisForgotAreSentAgain) {
  auto registry = redisRegistry(redis.url(), 10);
  run(registry->registerUrl("http://a:1/"));
  EXPECT_EQ(redis.command({"SCRIPT", "FLUSH"}), "+OK\r\n");
  EXPECT_EQ(run(registry->registerUrl("http://b:1/")), Registration::added);
  EXPECT_EQ(redis.command({"SCRIPT", "FLUSH"}), "+OK\r\n");
  EXPECT_NE(run(registry->healthReport()).text().find("\"http://b:1/\""), std::string::npos);
  EXPECT_EQ(run(registry->removeStaleAndSnapshot()).size(), 2u);
}

// A large registry read straight into the snapshot, whole and in order, while other work runs on
// the loop; the replies of the commands sent just before and just after it on the same connection
// (read the usual way) still go to their own callers.
TEST_F(SharedRegistry, LargeReportIsReadInPiecesWhileTheLoopRunsOtherWork) {
  auto registry = redisRegistry(redis.url(), 10);
  run(registry->registerUrl("http://first:1/"));
  constexpr int kEntries = 20'000;
  redis.command({"EVAL",
                 "for i = 1, tonumber(ARGV[1]) do local u = 'http://r:1/' .. i "
                 "redis.call('ZADD', KEYS[1], i + 1, u) "
                 "redis.call('ZADD', KEYS[2], 1700000000000000 + i, u) end",
                 "2", "vrx:registry:order", "vrx:registry:stamps", std::to_string(kEntries)});
  bool done = false;
  int ticks = 0;
  std::size_t before = 0;
  std::size_t after = 0;
  std::string report;
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    while (!done) {
      co_await boost::asio::post(io, boost::asio::use_awaitable);
      ++ticks;
    }
  };
  auto counting = [&](std::size_t& into) -> boost::asio::awaitable<void> {
    into = co_await registry->count();
  };
  auto reporting = [&]() -> boost::asio::awaitable<void> {
    report = (co_await registry->healthReport()).text();
    done = true;
  };
  boost::asio::co_spawn(io, counting(before), boost::asio::detached);
  boost::asio::co_spawn(io, reporting(), boost::asio::detached);
  boost::asio::co_spawn(io, counting(after), boost::asio::detached);
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);
  ASSERT_TRUE(runUntil([&] { return done && after != 0; }));
  EXPECT_EQ(before, kEntries + 1u);
  EXPECT_EQ(after, kEntries + 1u);
  EXPECT_GT(ticks, 10);  // the loop was not held while the report was under way
  EXPECT_TRUE(report.starts_with(R"({"ok":true,"stale_after_minutes":10,"forward_to":{)"
                                 R"("http://first:1/":"2023-11-14T22:13:20.000Z","http://r:1/1":)"))
      << report.substr(0, 200);
  EXPECT_TRUE(report.ends_with(R"("http://r:1/20000":"2023-11-14T22:13:20.020Z"}})"))
      << report.substr(report.size() - 200);
  EXPECT_EQ(run(registry->removeStaleAndSnapshot()).size(), kEntries + 1u);
}

// A key of the wrong type fails the read (Redis's error in the answer's cause), and the connection
// goes on serving once it is put right.
TEST_F(SharedRegistry, WrongTypeInTheTransactionIsUnavailableNotACrash) {
  auto registry = redisRegistry(redis.url(), 10);
  run(registry->registerUrl("http://a:1/"));
  redis.command({"DEL", "vrx:registry:stamps"});
  redis.command({"SET", "vrx:registry:stamps", "not a sorted set"});
  for (bool pass : {false, true}) {
    SCOPED_TRACE(pass ? "pass" : "report");
    try {
      if (pass) {
        run(registry->removeStaleAndSnapshot());
      } else {
        run(registry->healthReport());
      }
      ADD_FAILURE() << "read a registry whose stamps are no sorted set";
    } catch (const Unavailable& e) {
      EXPECT_TRUE(
          std::string(e.what()).starts_with("Registry unavailable: Redis answered WRONGTYPE"))
          << e.what();
    }
  }
  redis.command({"DEL", "vrx:registry:stamps"});
  run(registry->registerUrl("http://a:1/"));
  EXPECT_EQ(run(registry->removeStaleAndSnapshot()).size(), 1u);
}

// The number of times Redis ran `command` (lower case) since it started.
long callsOf(const RedisServer& redis, const std::string& command) {
  const std::string stats = redis.command({"INFO", "commandstats"});
  const std::string field = "cmdstat_" + command + ":calls=";
  const auto at = stats.find(field);
  return at == std::string::npos ? 0 : std::stol(stats.substr(at + field.size()));
}

// A relay's copy of the registry follows every change, whichever relay makes it and however (a
// registration, a removal, a pass, keys lost or flushed, a change written to no log): its report
// is always the one a relay without a copy reads whole. The ZRANGE commands of each report tell
// how it was read: 1, the changes alone; 2, the whole registry (no copy was held); 3, the changes,
// which could not bring the copy up to date, then the whole registry.
TEST_F(SharedRegistry, CopyFollowsEveryChangeAndIsReadWholeOnlyWhenItMust) {
  auto reporting = redisRegistry(redis.url(), 10);
  auto other = redisRegistry(redis.url(), -1);  // its pass finds every entry stale
  const auto wholeReport = [&] {
    auto fresh = redisRegistry(redis.url(), 10);
    return run(fresh->healthReport()).text();
  };
  run(other->registerUrl("http://a:1/"));
  run(reporting->healthReport());

  const struct {
    const char* change;
    std::function<void()> make;
    bool listsA;
    bool listsB;
    long reads;       // ZRANGE commands of the report after it
    long readsAfter;  // and of the next one, nothing having changed in between
  } changes[] = {
      {"nothing", [] {}, true, false, 1, 1},
      {"a registration on the other relay", [&] { run(other->registerUrl("http://b:1/")); }, true,
       true, 1, 1},
      {"a refresh", [&] { run(other->registerUrl("http://a:1/")); }, true, true, 1, 1},
      {"a removal", [&] { run(other->removeUrl("http://b:1/")); }, true, false, 1, 1},
      {"a pass that removes", [&] { run(other->removeStaleAndSnapshot()); }, false, false, 1, 1},
      {"a registration", [&] { run(other->registerUrl("http://a:1/")); }, true, false, 1, 1},
      {"the version lost",
       [&] {
         redis.command({"DEL", "vrx:registry:version"});
       },
       true, false, 3, 2},
      {"a registration after it", [&] { run(other->registerUrl("http://b:1/")); }, true, true, 2,
       1},
      {"a registration lost with the change log, then another",
       [&] {
         run(other->registerUrl("http://a:1/"));
         redis.command({"DEL", "vrx:registry:changes"});
         run(other->registerUrl("http://a:1/"));
       },
       true, true, 3, 1},
      {"a change written to no log",
       [&] {
         redis.command({"INCR", "vrx:registry:version"});
       },
       true, true, 3, 1},
      // Entries without a stamp are left out, and read whole until a pass removes them.
      {"the stamps lost",
       [&] {
         redis.command({"DEL", "vrx:registry:stamps"});
       },
       false, false, 3, 3},
      {"a pass removes the entries without a stamp", [&] { run(other->removeStaleAndSnapshot()); },
       false, false, 1, 1},
      {"more changes than one step of the loop applies",
       [&] {
         run(other->registerUrl("http://a:1/"));
         for (int i = 0; i < 5000; ++i) run(other->registerUrl("http://m:1/" + std::to_string(i)));
       },
       true, false, 1, 1},
      {"a pass removing more than the log writes", [&] { run(other->removeStaleAndSnapshot()); },
       false, false, 3, 1},
      {"a flush",
       [&] {
         run(other->registerUrl("http://a:1/"));
         run(reporting->healthReport());
         redis.command({"FLUSHALL"});
       },
       false, false, 3, 2},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    c.make();
    long before = callsOf(redis, "zrange");
    const std::string report = run(reporting->healthReport()).text();
    EXPECT_EQ(callsOf(redis, "zrange") - before, c.reads);
    EXPECT_EQ(report.find("\"http://a:1/\"") != std::string::npos, c.listsA) << report;
    EXPECT_EQ(report.find("\"http://b:1/\"") != std::string::npos, c.listsB) << report;
    EXPECT_EQ(report, wholeReport());

    before = callsOf(redis, "zrange");
    EXPECT_EQ(run(reporting->healthReport()).text(), report);
    EXPECT_EQ(callsOf(redis, "zrange") - before, c.readsAfter);
  }
}

// The change log stays about as long as the registry, however many changes are made.
TEST_F(SharedRegistry, ChangeLogIsCutToAboutTheRegistrysSize) {
  auto registry = redisRegistry(redis.url(), 10);
  for (int i = 0; i < 3000; ++i) run(registry->registerUrl("http://r:1/" + std::to_string(i % 10)));
  const std::string length = redis.command({"ZCARD", "vrx:registry:changes"});
  const long members = std::stol(length.substr(1));
  EXPECT_GE(members, 1024) << length;
  EXPECT_LT(members, 1024 + 256) << length;
}

TEST_F(SharedRegistry, PasswordAndDatabase) {
  redis.command({"CONFIG", "SET", "requirepass", "pa@ss/word"});
  const std::string base = "redis://:pa%40ss%2Fword@127.0.0.1:" + std::to_string(redis.port());

  RedisLinkOptions quick;
  quick.retryCap = 200ms;
  auto refused =
      redisRegistry("redis://:wrong@127.0.0.1:" + std::to_string(redis.port()), 10, quick, false);
  ASSERT_TRUE(runUntil([&] { return !loggedWith("Registry: no connection").empty(); }));
  EXPECT_FALSE(refused->ready());
  EXPECT_NE(loggedWith("Registry: no connection")[0].find("AUTH refused: WRONGPASS"),
            std::string::npos);
  refused->stop();

  auto inThree = redisRegistry(base + "/3", 10);
  auto inZero = redisRegistry(base, 10);
  run(inThree->registerUrl("http://a:1/"));
  EXPECT_EQ(run(inThree->count()), 1u);
  EXPECT_EQ(run(inZero->count()), 0u);
  for (const auto& m : logged) {
    EXPECT_EQ(m.find("pa@ss"), std::string::npos) << m;
    EXPECT_EQ(m.find("wrong"), std::string::npos) << m;
  }
}

// Why a connection could not be made, named in the log: a Unix socket that is not there, TLS to a
// server that speaks none, Sentinels that cannot be reached, do not know the master or want a
// password; and the Sentinels' own password, which is not the master's.
TEST_F(SharedRegistry, ConnectionFailuresNameTheirCause) {
  redis.command({"CONFIG", "SET", "requirepass", "m-s3cret"});
  SentinelServer sentinel("registry", redis.port(), 1,
                          "requirepass w-s3cret\nuser watch on >u-s3cret +@all\n");
  const RefusedPort nobody;
  const std::string sentinels = "127.0.0.1:" + std::to_string(sentinel.port());
  const std::string refused = "127.0.0.1:" + std::to_string(nobody.port());
  TempDir dir;
  const struct {
    std::string url;
    std::string cause;  // empty: the connection is made
  } cases[] = {
      {"unix://" + dir.file("none.sock"), "Registry: no connection to Redis (" +
                                              dir.file("none.sock") +
                                              ": No such file or directory)"},
      {"rediss://127.0.0.1:" + std::to_string(redis.port()),
       "Registry: no connection to Redis (no TLS handshake with 127.0.0.1 within 1000 ms)"},
      {"redis+sentinel://" + refused + "/registry",
       "Registry: no connection to Redis (no Sentinel named the master (" + refused +
           ": Connection refused))"},
      {"redis+sentinel://:m-s3cret@" + sentinels + "/registry",
       "Registry: no connection to Redis (no Sentinel named the master (" + sentinels +
           ": answered NOAUTH "},
      {"redis+sentinel://:m-s3cret@" + sentinels + "/registry?sentinel_password=m-s3cret",
       "Registry: no connection to Redis (no Sentinel named the master (" + sentinels +
           ": AUTH refused: WRONGPASS "},
      {"redis+sentinel://:m-s3cret@" + refused + "," + sentinels +
           "/other?sentinel_password=w-s3cret",
       "Registry: no connection to Redis (no Sentinel named the master (" + refused +
           ": Connection refused; " + sentinels + ": knows no master other))"},
      {"redis+sentinel://:w-s3cret@" + sentinels + "/registry?sentinel_password=w-s3cret",
       "Registry: no connection to Redis (AUTH refused: WRONGPASS "},
      {"redis+sentinel://:m-s3cret@" + refused + "," + sentinels +
           "/registry?sentinel_password=w-s3cret",
       ""},
      {"redis+sentinel://:m-s3cret@" + sentinels +
           "/registry?sentinel_user=watch&sentinel_password=u-s3cret",
       ""},
  };
  RedisLinkOptions quick;
  quick.retryCap = 200ms;
  quick.connectTimeout = 1000ms;
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    logged.clear();
    auto registry = redisRegistry(c.url, 10, quick, c.cause.empty());
    if (c.cause.empty()) {
      EXPECT_EQ(run(registry->registerUrl("http://a:1/" + std::to_string(++made))),
                Registration::added);
      const auto connected = loggedWith("Registry connected to redis+sentinel://:***@");
      ASSERT_EQ(connected.size(), 1u);
      EXPECT_TRUE(connected[0].ends_with(
          "/registry?" + std::string(made == 1 ? "" : "sentinel_user=watch&") +
          "sentinel_password=*** (the master at 127.0.0.1:" + std::to_string(redis.port()) + ")"))
          << connected[0];
    } else {
      EXPECT_TRUE(runUntil([&] { return !loggedWith(c.cause).empty(); }))
          << (logged.empty() ? "" : logged.back());
      EXPECT_FALSE(registry->ready());
    }
    registry->stop();
    for (const auto& m : logged) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace relay::test
