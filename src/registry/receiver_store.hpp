// The registry of receivers: receiver URL → time of its latest registration, in the order in
// which the URLs were first inserted, plus the staleness threshold.
//
// `addOrRefresh` stamps a URL with the clock's time (a new URL goes to the end, a known one keeps
// its place). `removeStale` reads the clock once, walks the registry in order, and then removes
// every entry whose age in whole minutes (microseconds / 60,000,000, truncated toward zero,
// signed) is strictly greater than `staleAfterMinutes`, logging "Removing stale client <url>"
// after each removal. `snapshot` gives an independent copy in registry order, in pieces shared
// with other snapshots where the registry did not change in between (snapshot_chunks.hpp).
// Registration and each removal are O(1) amortised, and no single one moves more than a small
// part of the registry (the URL index grows a shard at a time, registry/url_index.hpp); a pass
// is O(n). The health report is kept up
// to date with every change (registry/incremental_health_report.hpp), its text cut in chunks of
// about `reportChunkBytes`.
//
// As a Registry it is the in-memory implementation. Its operations complete at once while the
// work is small; on a large registry the removal pass with its snapshot, and the building of the
// health report, work `sliceEntries` entries at a time (fewer for removals, which log) and let
// the event loop run in between. A pass holds the registry: registrations and other passes wait
// until it has taken its snapshot, and the health report and the count wait while it removes
// entries, so each of them still sees the pass whole or not at all. The synchronous operations
// above must not be called while such a pass is under way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"
#include "registry/incremental_health_report.hpp"
#include "registry/registry.hpp"
#include "registry/snapshot_chunks.hpp"

namespace relay {

// Entries walked between two waits of a pass over a large registry: a walk of this many takes
// well under a millisecond; a removal, which writes a log record, takes 16 times as long.
inline constexpr std::size_t kRegistrySliceEntries = 16384;

using WallClock = std::function<WallTime()>;

class ReceiverStore final : public Registry {
 public:
  explicit ReceiverStore(std::int64_t staleAfterMinutes, WallClock clock = wallClockNow,
                         std::size_t reportChunkBytes = kHealthReportChunkBytes,
                         std::size_t sliceEntries = kRegistrySliceEntries);
  ~ReceiverStore();
  ReceiverStore(const ReceiverStore&) = delete;
  ReceiverStore& operator=(const ReceiverStore&) = delete;

  Registration addOrRefresh(const std::string& url);
  // What addOrRefresh does, with `stamped` for the clock's time; and the removal of one URL,
  // logging nothing (false when it was not there). For a copy of a registry kept elsewhere.
  Registration put(std::string url, WallTime stamped);
  bool erase(std::string_view url);
  void removeStale();
  ReceiverSnapshot snapshot() const;
  // The same snapshot, its lists built a slice at a time with the event loop run in between: for
  // a store that no pass ever holds (a copy of a registry kept elsewhere), which may change
  // between the slices.
  boost::asio::awaitable<ReceiverSnapshot> snapshotInSlices();
  // Calls `visit` for every entry in registry order, without copying; `visit` must not change
  // the store.
  void forEach(const std::function<void(const std::string& url, WallTime stamped)>& visit) const;

  std::int64_t staleAfterMinutes() const { return staleAfterMinutes_; }
  std::size_t size() const;
  bool contains(std::string_view url) const;

  boost::asio::awaitable<Registration> registerUrl(std::string url) override;
  boost::asio::awaitable<ReceiverSnapshot> removeStaleAndSnapshot() override;
  boost::asio::awaitable<SharedBody> healthReport() override;
  boost::asio::awaitable<std::size_t> count() override;
  boost::asio::awaitable<bool> removeUrl(std::string url) override;

 private:
  struct Receivers;
  class PassHold;
  // Waits while a pass holds the registry, or only while it removes entries.
  boost::asio::awaitable<void> untilNoPass(bool onlyWhileRemoving);

  std::unique_ptr<Receivers> receivers_;
  std::int64_t staleAfterMinutes_;
  WallClock clock_;
  IncrementalHealthReport report_;
  mutable SnapshotChunks chunks_;  // a snapshot builds lists kept for the next one
  std::size_t sliceEntries_;
  std::size_t reportChunksPerSlice_;
};

// Whether an entry stamped `stamped` is stale at `now` under `staleAfterMinutes`.
bool isStale(WallTime stamped, WallTime now, std::int64_t staleAfterMinutes);

}  // namespace relay
