#include "registry/redis/redis_registry.hpp"

#include <string_view>

#include "core/failure.hpp"
#include "core/let_others_run.hpp"
#include "core/log.hpp"
#include "registry/redis/change_log.hpp"
#include "registry/redis/snapshot_reader.hpp"

namespace relay {
namespace {

const std::vector<std::string> kKeys = {"vrx:registry:order",    "vrx:registry:stamps",
                                        "vrx:registry:sequence", "vrx:registry:epoch",
                                        "vrx:registry:version",  "vrx:registry:changes"};

// Every change of the registry counts up its version and is written to the change log
// (registry/redis/change_log.hpp) as one member, the Lua text `change` after the new version, so
// that a relay holding a copy at an earlier version reads only what changed since. A missing
// version is seeded with the server's time in microseconds, above any value a lost one had reached
// (unless more than a million changes a second were counted), so an old copy is never taken for a
// new one. The log is cut, oldest first and 256 at a time, to at most as many members as the
// registry has entries (at least kChangeLogFloor, 1024).
#define CHANGED_LUA(version, changes, order, change)                                          \
  "if redis.call('EXISTS', " version                                                          \
  ") == 0 then\n"                                                                             \
  "  local t = redis.call('TIME')\n"                                                          \
  "  redis.call('SET', " version                                                              \
  ", t[1] .. string.format('%06d', tonumber(t[2])))\n"                                        \
  "end\n"                                                                                     \
  "local version = string.format('%d', redis.call('INCR', " version                           \
  "))\n"                                                                                      \
  "redis.call('ZADD', " changes ", version, version .. ' ' .. (" change                       \
  "))\n"                                                                                      \
  "local over = redis.call('ZCARD', " changes ") - math.max(1024, redis.call('ZCARD', " order \
  "))\n"                                                                                      \
  "if over >= 256 then redis.call('ZREMRANGEBYRANK', " changes ", 0, over - 1) end\n"

// A removal's change: the URLs of the Lua list `list`, or '*' for more than
// kChangeLogMostRemoved (1024) of them.
#define REMOVED_CHANGE_LUA                             \
  "local function removedChange(list)\n"               \
  "  if #list > 1024 then return '*' end\n"            \
  "  local parts = {}\n"                               \
  "  for i = 1, #list do\n"                            \
  "    parts[i] = 'd' .. #list[i] .. ':' .. list[i]\n" \
  "  end\n"                                            \
  "  return table.concat(parts)\n"                     \
  "end\n"

// Every script first reads the registry's epoch, and writes a new one (the server's time) when
// there is none: a registry that is new, or that was wiped.
#define EPOCH_LUA(key)                   \
  "local epoch = redis.call('GET', " key \
  ")\n"                                  \
  "if not epoch then\n"                  \
  "  local t = redis.call('TIME')\n"     \
  "  epoch = t[1] .. '.' .. t[2]\n"      \
  "  redis.call('SET', " key             \
  ", epoch)\n"                           \
  "end\n"

// The Redis server's time now (TIME), in microseconds since the epoch: the scripts stamp entries
// and judge their age by it, so relays whose clocks disagree still agree on every entry's age.
#define SERVER_TIME_LUA                                             \
  "local t = redis.call('TIME')\n"                                  \
  "local nowText = t[1] .. string.format('%06d', tonumber(t[2]))\n" \
  "local now = tonumber(t[1]) * 1000000 + tonumber(t[2])\n"

// KEYS: order, stamps, sequence, epoch, version, changes. ARGV: the URL, its stamp ('' for the
// server's time now), the receiver bound or ''. Gives {what, epoch, reseeded}: what is 1 when the
// URL was new, 0 when it was known, 2 when it was new and the registry was full; reseeded is 1 when
// the counter was missing or behind the highest number in use and was set above it.
constexpr const char* kRegisterScript = EPOCH_LUA("KEYS[4]") SERVER_TIME_LUA R"lua(
local added = 0
local reseeded = 0
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then
  if ARGV[3] ~= '' and redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[3]) then
    return {2, epoch, 0}
  end
  local number = redis.call('INCR', KEYS[3])
  local top = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')
  if top[2] and tonumber(top[2]) >= number then
    number = tonumber(top[2]) + 1
    redis.call('SET', KEYS[3], string.format('%d', number))
    reseeded = 1
  end
  redis.call('ZADD', KEYS[1], number, ARGV[1])
  added = 1
end
local stamp = ARGV[2] ~= '' and ARGV[2] or nowText
redis.call('ZADD', KEYS[2], stamp, ARGV[1])
)lua" CHANGED_LUA(
    "KEYS[5]", "KEYS[6]", "KEYS[1]",
    "(added == 1 and 'a' or 'r') .. stamp .. ':' .. #ARGV[1] .. ':' .. ARGV[1]") R"lua(
return {added, epoch, reseeded}
)lua";

// KEYS: order, stamps, epoch, version, changes. ARGV: the least age that is stale (staleAge), and
// the cut-off or ''.
// The removal pass: every entry stamped at or before the cut-off goes, by default the server's
// time now minus that age (exact for stamps within 2^52 µs, 142 years, of it; beyond that the
// double it is reckoned in may be 1 ms off). Gives the epoch, then the removed URLs in registry
// order. A stamp without an entry is dropped by the pass that finds it stale, unlogged: it was in
// no registry anyone saw. The entries left are read by the commands after it in the same
// transaction; those without a stamp go by kRepairScript.
// The sorted sets are read in slices: Lua's unpack takes only so many values at once.
constexpr const char* kPassScript = EPOCH_LUA("KEYS[3]") SERVER_TIME_LUA REMOVED_CHANGE_LUA R"lua(
local slice = 500
local cutoff = ARGV[2]
if cutoff == '' then
  local bound = 4611686018427387904
  cutoff = string.format('%d', math.max(-bound, math.min(bound, now - tonumber(ARGV[1]))))
end
local removed = {}
local number = {}
local stale = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', cutoff)
for i = 1, #stale, slice do
  local part = {unpack(stale, i, math.min(i + slice - 1, #stale))}
  local numbers = redis.call('ZMSCORE', KEYS[1], unpack(part))
  for j = 1, #part do
    if numbers[j] then
      removed[#removed + 1] = part[j]
      number[part[j]] = tonumber(numbers[j])
    end
  end
  redis.call('ZREM', KEYS[1], unpack(part))
  redis.call('ZREM', KEYS[2], unpack(part))
end
table.sort(removed, function(a, b) return number[a] < number[b] end)
if #removed > 0 then
)lua" CHANGED_LUA("KEYS[4]", "KEYS[5]", "KEYS[1]", "removedChange(removed)") R"lua(
end
local out = {epoch}
for i = 1, #removed do out[#out + 1] = removed[i] end
return out
)lua";

// KEYS: order, stamps, version, changes. ARGV: URLs that a pass found registered without a stamp
// (a key Redis lost). Removes those that still are, and gives them in registry order: an entry
// without a stamp is stale, and only the relay whose script removed it logs it.
constexpr const char* kRepairScript = REMOVED_CHANGE_LUA R"lua(
local removed = {}
local number = {}
for i = 1, #ARGV do
  local n = redis.call('ZSCORE', KEYS[1], ARGV[i])
  if n and not redis.call('ZSCORE', KEYS[2], ARGV[i]) then
    removed[#removed + 1] = ARGV[i]
    number[ARGV[i]] = tonumber(n)
    redis.call('ZREM', KEYS[1], ARGV[i])
  end
end
table.sort(removed, function(a, b) return number[a] < number[b] end)
if #removed > 0 then
)lua" CHANGED_LUA("KEYS[3]", "KEYS[4]", "KEYS[1]", "removedChange(removed)") R"lua(
end
return removed
)lua";

// KEYS: order, stamps, version, changes. ARGV: the URL. Gives 1 when it was registered, else 0.
constexpr const char* kRemoveScript = R"lua(
redis.call('ZREM', KEYS[2], ARGV[1])
local removed = redis.call('ZREM', KEYS[1], ARGV[1])
if removed == 1 then
)lua" CHANGED_LUA("KEYS[3]", "KEYS[4]", "KEYS[1]", "'d' .. #ARGV[1] .. ':' .. ARGV[1]") R"lua(
end
return removed
)lua";

#undef EPOCH_LUA
#undef SERVER_TIME_LUA
#undef CHANGED_LUA
#undef REMOVED_CHANGE_LUA

static_assert(kChangeLogFloor == 1024 && kChangeLogMostRemoved == 1024, "the scripts' figures");

enum Script : std::size_t { kRegister, kPass, kRepair, kRemove };

__extension__ typedef __int128 Wide;  // a type of the compiler's, not of ISO C++

constexpr std::int64_t kMinuteMicros = 60'000'000;
constexpr std::int64_t kCutoffBound = std::int64_t{1} << 62;

[[noreturn]] void throwAnswered(const RedisReply& reply) {
  throw Unavailable(
      "Registry unavailable: Redis answered " +
      (reply.kind == RedisReply::Kind::error ? reply.text : std::string("an unexpected reply")));
}

Wide staleAgeWide(std::int64_t staleAfterMinutes) {
  // Stale when trunc(age / 1 min) > N, that is when age >= A: with k = N + 1, A = k minutes
  // for k > 0, else (k - 1) minutes + 1 µs (truncation toward zero on negative ages).
  const Wide k = static_cast<Wide>(staleAfterMinutes) + 1;
  return k > 0 ? k * kMinuteMicros : (k - 1) * kMinuteMicros + 1;
}

std::int64_t bounded(Wide value) {
  if (value < -kCutoffBound) return -kCutoffBound;
  if (value > kCutoffBound) return kCutoffBound;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t staleCutoff(WallTime now, std::int64_t staleAfterMinutes) {
  return bounded(static_cast<Wide>(now.time_since_epoch().count()) -
                 staleAgeWide(staleAfterMinutes));
}

std::int64_t staleAge(std::int64_t staleAfterMinutes) {
  return bounded(staleAgeWide(staleAfterMinutes));
}

RedisRegistry::RedisRegistry(boost::asio::any_io_executor executor, RedisAddress address,
                             std::int64_t staleAfterMinutes, WallClock clock,
                             RedisLinkOptions options)
    : link_(std::move(executor), std::move(address),
            [&] {
              options.scripts = {kRegisterScript, kPassScript, kRepairScript, kRemoveScript};
              return std::move(options);
            }()),
      staleAfterMinutes_(staleAfterMinutes),
      clock_(std::move(clock)) {}

void RedisRegistry::noteEpoch(const RedisReply& epoch) {
  if (epoch.kind != RedisReply::Kind::text) throwAnswered(epoch);
  noteEpoch(epoch.text);
}

void RedisRegistry::noteEpoch(const std::string& epoch) {
  if (epoch.empty()) return;  // none yet: the report's read writes none
  if (epoch_ && *epoch_ != epoch) {
    log().logRecord(kSevere,
                    "Registry: the registry in Redis was wiped (its epoch " + *epoch_ +
                        " is gone, now " + epoch +
                        "): every receiver registered before is lost until it registers again. "
                        "Was Redis restarted without persistence (AOF), flushed or replaced?",
                    std::nullopt, std::nullopt);
  }
  epoch_ = epoch;
}

boost::asio::awaitable<Registration> RedisRegistry::registerUrl(std::string url) {
  const std::string stamp =
      clock_ ? std::to_string(clock_().time_since_epoch().count()) : std::string();
  const std::string bound = maxReceivers_ ? std::to_string(*maxReceivers_) : std::string();
  auto pending = link_.evalScript(kRegister, kKeys, {std::move(url), stamp, bound});
  const RedisReply reply = co_await std::move(pending);
  const auto& items = reply.elements;
  if (reply.kind != RedisReply::Kind::array || items.size() != 3 ||
      items[0].kind != RedisReply::Kind::integer || items[2].kind != RedisReply::Kind::integer) {
    throwAnswered(reply);
  }
  noteEpoch(items[1]);
  if (items[2].integer == 1) {
    log().logRecord(kWarning,
                    "Registry: the order counter in Redis was missing or behind; set above the "
                    "highest number in use (has Redis evicted or lost keys?)",
                    std::nullopt, std::nullopt);
  }
  if (items[0].integer == 2) co_return Registration::refused;
  co_return items[0].integer == 1 ? Registration::added : Registration::refreshed;
}

boost::asio::awaitable<RedisRegistry::Read> RedisRegistry::readOnce(bool pass, bool whole,
                                                                    std::uint64_t since,
                                                                    bool eval) {
  // One transaction: the pass's script, the epoch and the version, then either both sorted sets
  // (read straight into the copy as the reply is parsed) or their sizes and the changes since.
  std::vector<std::vector<std::string>> commands;
  if (pass) {
    const std::string cutoff =
        clock_ ? std::to_string(staleCutoff(clock_(), staleAfterMinutes_)) : std::string();
    commands.push_back({eval ? "EVAL" : "EVALSHA",
                        eval ? link_.scriptText(kPass) : link_.scriptHash(kPass), "5", kKeys[0],
                        kKeys[1], kKeys[3], kKeys[4], kKeys[5],
                        std::to_string(staleAge(staleAfterMinutes_)), cutoff});
  }
  const std::size_t at = commands.size();  // where the reads start
  commands.push_back({"MGET", kKeys[3], kKeys[4]});
  if (whole) {
    commands.push_back({"ZRANGE", kKeys[0], "0", "-1"});
    commands.push_back({"ZRANGE", kKeys[1], "0", "-1", "WITHSCORES"});
  } else {
    commands.push_back({"ZCARD", kKeys[0]});
    commands.push_back({"ZCARD", kKeys[1]});
    commands.push_back({"ZRANGE", kKeys[5], "(" + std::to_string(since), "+inf", "BYSCORE"});
  }
  Read read;
  SnapshotReader reader;
  bool headIsArray = !pass;
  RedisReplySink sink;
  // The script's reply and the MGET come as arrays of texts, the sets' sizes as integers, the
  // sets and the changes as arrays; anything else is a failure.
  sink.scalar = [&](std::size_t top, const RedisReply& value) {
    if (!whole && (top == at + 1 || top == at + 2) && value.kind == RedisReply::Kind::integer) {
      read.counts.push_back(value.integer);
    } else if (!read.failure) {
      read.failure = value;
    }
  };
  sink.array = [&](std::size_t top, std::size_t length) {
    if (pass && top == 0) {
      headIsArray = true;
      read.removed.reserve(length);
    } else if (whole && top == at + 1) {
      reader.urls(length);
    } else if (whole && top == at + 2) {
      reader.stamps(length);
    } else if (!whole && top == at + 3) {
      read.changes.reserve(length);
    }
  };
  sink.text = [&](std::size_t top, std::size_t index, std::string_view text) {
    if (pass && top == 0) {
      read.removed.emplace_back(text);
    } else if (top == at) {
      read.state.emplace_back(text);
    } else if (whole && top == at + 1) {
      reader.url(text);
    } else if (whole && top == at + 2) {
      reader.stampPart(index, text);
    } else if (!whole && top == at + 3) {
      read.changes.emplace_back(text);
    }
  };
  auto pending = link_.transaction(std::move(commands), &sink, pass);
  const RedisReply reply = co_await std::move(pending);
  if (reply.kind != RedisReply::Kind::array) throwAnswered(reply);
  if (!read.failure && (!headIsArray || (pass && read.removed.empty()) || read.state.size() != 2 ||
                        (!whole && read.counts.size() != 2))) {
    read.failure = RedisReply{};  // not the reply the transaction gives
  }
  if (read.failure || !whole) co_return read;
  // A new copy, filled a slice at a time; it replaces the one held (if that is not newer) once
  // whole, so nothing reads it half made.
  read.store = std::make_shared<ReceiverStore>(staleAfterMinutes_);
  const SnapshotReader::Put put = [&](std::string url, WallTime stamped) {
    read.store->put(std::move(url), stamped);
  };
  while (!reader.drainSome(put, kRegistrySliceEntries)) co_await letOthersRun();
  read.unstamped = std::move(reader).unstamped();
  mirror_.install(read.store, read.state[0], versionOf(read.state[1]));
  co_return read;
}

boost::asio::awaitable<std::shared_ptr<ReceiverStore>> RedisRegistry::readReceivers(bool pass) {
  // The changes since the copy's version while it holds one of this registry (the epoch last
  // seen); the whole registry when there is none, or when they do not bring it up to date.
  bool whole = !epoch_ || !mirror_.holds(*epoch_);
  for (;;) {
    const std::uint64_t since = mirror_.version();
    auto first = readOnce(pass, whole, since, false);
    Read read = co_await std::move(first);
    if (pass && read.failure && read.failure->kind == RedisReply::Kind::error &&
        read.failure->text.starts_with("NOSCRIPT")) {
      auto again = readOnce(pass, whole, since, true);
      read = co_await std::move(again);
    }
    if (read.failure) throwAnswered(*read.failure);
    if (readDone_) readDone_(whole);
    noteEpoch(pass ? read.removed[0] : read.state[0]);
    for (std::size_t i = 1; i < read.removed.size(); ++i) {
      log().info("Removing stale client " + escapeControlChars(read.removed[i]));
    }
    if (!whole) {
      const auto version = versionOf(read.state[1]);
      if (version && mirror_.holds(read.state[0])) {
        const RegistryMirror::Changes changes{*version, static_cast<std::size_t>(read.counts[0]),
                                              static_cast<std::size_t>(read.counts[1]),
                                              std::move(read.changes)};
        std::size_t next = 0;
        RegistryMirror::Applied applied;
        while ((applied = mirror_.apply(changes, next)) == RegistryMirror::Applied::more) {
          co_await letOthersRun();
        }
        if (applied == RegistryMirror::Applied::done) co_return mirror_.store();
      }
      whole = true;  // and, for a pass, the pass again: the snapshot comes right after it
      continue;
    }
    const std::shared_ptr<ReceiverStore> store = read.store;
    if (pass && !read.unstamped.empty()) {
      const std::vector<std::string> keys = {kKeys[0], kKeys[1], kKeys[4], kKeys[5]};
      auto repairing = link_.evalScript(kRepair, keys, std::move(read.unstamped));
      const RedisReply repaired = co_await std::move(repairing);
      if (repaired.kind != RedisReply::Kind::array) throwAnswered(repaired);
      for (const RedisReply& url : repaired.elements) {
        log().info("Removing stale client " + escapeControlChars(url.text));
      }
    }
    co_return store;
  }
}

boost::asio::awaitable<ReceiverSnapshot> RedisRegistry::removeStaleAndSnapshot() {
  auto pending = readReceivers(true);
  const std::shared_ptr<ReceiverStore> store = co_await std::move(pending);
  auto taking = store->snapshotInSlices();
  co_return co_await std::move(taking);
}

boost::asio::awaitable<SharedBody> RedisRegistry::healthReport() {
  auto pending = readReceivers(false);
  const std::shared_ptr<ReceiverStore> store = co_await std::move(pending);
  auto building = store->healthReport();
  co_return co_await std::move(building);
}

boost::asio::awaitable<std::size_t> RedisRegistry::count() {
  auto pending = link_.command({"ZCARD", kKeys[0]});
  const RedisReply reply = co_await std::move(pending);
  if (reply.kind != RedisReply::Kind::integer) throwAnswered(reply);
  co_return static_cast<std::size_t>(reply.integer);
}

boost::asio::awaitable<bool> RedisRegistry::removeUrl(std::string url) {
  const std::vector<std::string> keys = {kKeys[0], kKeys[1], kKeys[4], kKeys[5]};
  auto pending = link_.evalScript(kRemove, keys, {std::move(url)});
  const RedisReply reply = co_await std::move(pending);
  if (reply.kind != RedisReply::Kind::integer) throwAnswered(reply);
  co_return reply.integer == 1;
}

}  // namespace relay
