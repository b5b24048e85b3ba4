// The shared registry: the receivers in Redis, so that any number of relays using the same Redis
// (and database) act as one registry.
//
// Keys: "vrx:registry:order", a sorted set of URL → registration number (the order, from the
// counter "vrx:registry:sequence"), "vrx:registry:stamps", a sorted set of URL → time of the
// latest registration in microseconds since the epoch, "vrx:registry:epoch", written when the
// registry is created, "vrx:registry:version", counted up by every change, and
// "vrx:registry:changes", the change log (registry/redis/change_log.hpp). A relay keeps a copy of
// the registry (registry/redis/registry_mirror.hpp) and takes its snapshots and health reports
// from it, after reading only the changes since the copy's version, with both sets' sizes as a
// check: the whole registry is read again only when they do not bring the copy to the version
// read (a relay's first read, the log cut short, a key lost, a wiped registry, a relay that writes
// no log), and while nothing changes the report is the one built before.
// Each operation is one Lua script (or a transaction), so it is atomic across relays.
// One clock: the scripts take the time now, for stamps and for the removal pass's cut-off, from
// the Redis server (TIME), never from the relay, so relays whose clocks disagree still agree on
// every entry's age (a test may give a clock of its own instead: the relay then sends the stamps
// and the cut-off).
//   - registering stamps the URL and numbers it only when it is new (a refresh keeps its place;
//     a URL that was removed is numbered anew and goes to the end);
//   - the removal pass takes every URL whose stamp is at or before staleCutoff(now), removes
//     them, and gives them in registry order together with the snapshot of what is left, all at
//     one instant (the script and the reads after it in one MULTI/EXEC transaction; when the
//     changes read do not bring the copy up to date, the pass runs again with the whole read
//     after it, each removal logged by the pass that made it; the snapshot is of the copy at the
//     version read, or later when another read on this relay brings the copy further while the
//     snapshot's lists are built, a slice at a time); only the
//     relay whose script removed a URL logs it, so two relays' passes at once never both remove
//     or both log it;
//   - the health report reads the same snapshot without a pass, by reads alone, so it is answered
//     while Redis holds writes back (CLIENT PAUSE WRITE);
//   - removing a URL takes it out of both sets.
// A whole read goes straight from the reply into the copy as it is parsed (snapshot_reader.hpp),
// never as a tree of reply objects, one read of the socket (up to 64 KB) at a time, so the loop
// runs other work in between.
// The scripts trust no key to exist (Redis may have evicted or lost one): an entry without a stamp
// is stale (removed by the next pass, after the entries stale by their stamps, and left out of
// the health report), a missing or lagging counter
// is set above the highest number in use (logged as a WARNING), and a missing epoch is written
// anew. A relay that sees the epoch change logs once, SEVERE, that the registry was wiped.
// Stamps are kept as Redis scores (doubles): exact for times before the year 2255.
// Every operation raises Unavailable when Redis cannot be reached or answers an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/receiver_store.hpp"
#include "registry/redis/redis_address.hpp"
#include "registry/redis/redis_link.hpp"
#include "registry/redis/registry_mirror.hpp"
#include "registry/redis/snapshot_reader.hpp"
#include "registry/registry.hpp"

namespace relay {

class RedisRegistry final : public Registry {
 public:
  // `clock`: none (the default) for the Redis server's time; a test's clock otherwise.
  RedisRegistry(boost::asio::any_io_executor executor, RedisAddress address,
                std::int64_t staleAfterMinutes, WallClock clock = {},
                RedisLinkOptions options = {});

  // Starts connecting; operations raise Unavailable until the connection is ready.
  // Told of every read from Redis that a health report or a removal pass made: `whole` for a
  // read of the whole registry, else of the changes since the copy. Set before `start`.
  void onRead(std::function<void(bool whole)> read) { readDone_ = std::move(read); }

  void start() { link_.start(); }
  void stop() { link_.stop(); }
  bool ready() const { return link_.ready(); }

  boost::asio::awaitable<Registration> registerUrl(std::string url) override;
  boost::asio::awaitable<ReceiverSnapshot> removeStaleAndSnapshot() override;
  boost::asio::awaitable<SharedBody> healthReport() override;
  boost::asio::awaitable<std::size_t> count() override;
  boost::asio::awaitable<bool> removeUrl(std::string url) override;

 private:
  // With `pass`, one removal pass first; then the relay's copy brought up to date (the changes
  // since its version, or the whole registry when they do not bring it there). Gives the store to
  // take the snapshot or the report from.
  boost::asio::awaitable<std::shared_ptr<ReceiverStore>> readReceivers(bool pass);
  struct Read {
    std::vector<std::string> removed;      // a pass's: the epoch, then the URLs it removed
    std::vector<std::string> state;        // the epoch and the version ('' for a missing key)
    std::vector<long long> counts;         // with the changes: the entries of both sorted sets
    std::vector<std::string> changes;      // the change log's members after the copy's version
    std::vector<std::string> unstamped;    // a whole read's entries without a stamp
    std::shared_ptr<ReceiverStore> store;  // a whole read's copy
    std::optional<RedisReply> failure;     // an error or an unexpected reply in the transaction
  };
  // One try of the transaction; `whole`: the whole registry, else the changes after `since`;
  // `eval`: the pass script's text, not its hash.
  boost::asio::awaitable<Read> readOnce(bool pass, bool whole, std::uint64_t since, bool eval);
  // Keeps the epoch a script gave; logs when it differs from the one seen before.
  void noteEpoch(const RedisReply& epoch);
  void noteEpoch(const std::string& epoch);

  RedisLink link_;
  std::int64_t staleAfterMinutes_;
  WallClock clock_;
  std::optional<std::string> epoch_;
  RegistryMirror mirror_;
  std::function<void(bool whole)> readDone_;
};

// The latest stamp that is stale at `now` under `staleAfterMinutes`: isStale(stamp, now, N) is
// true exactly when stamp <= staleCutoff(now, N), for every stamp within 2^62 microseconds of
// `now`. Kept within ±2^62, so the comparison is exact in a double.
std::int64_t staleCutoff(WallTime now, std::int64_t staleAfterMinutes);
// The least age in microseconds that is stale under `staleAfterMinutes`: isStale(stamp, now, N) is
// true exactly when now - stamp >= staleAge(N), kept within ±2^62 (the scripts' cut-off is the
// server's now minus it).
std::int64_t staleAge(std::int64_t staleAfterMinutes);

}  // namespace relay
