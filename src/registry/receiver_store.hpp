// The registry of receivers: receiver URL → time of its latest registration, in the order in
// which the URLs were first inserted, plus the staleness threshold.
//
// `addOrRefresh` stamps a URL with the clock's time (a new URL goes to the end, a known one keeps
// its place). `removeStale` reads the clock once, walks the registry in order, and then removes
// every entry whose age in whole minutes (microseconds / 60,000,000, truncated toward zero,
// signed) is strictly greater than `staleAfterMinutes`, logging "Removing stale client <url>"
// after each removal. `snapshot` gives an independent copy in registry order.
// Registration and each removal are O(1) amortised; a pass is O(n). The health report is kept up
// to date with every change (registry/incremental_health_report.hpp), its text cut in chunks of
// about `reportChunkBytes`.
//
// As a Registry it is the in-memory implementation: every operation completes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"
#include "registry/incremental_health_report.hpp"
#include "registry/registry.hpp"

namespace relay {

using WallClock = std::function<WallTime()>;

class ReceiverStore final : public Registry {
 public:
  explicit ReceiverStore(std::int64_t staleAfterMinutes, WallClock clock = wallClockNow,
                         std::size_t reportChunkBytes = kHealthReportChunkBytes);
  ~ReceiverStore();
  ReceiverStore(const ReceiverStore&) = delete;
  ReceiverStore& operator=(const ReceiverStore&) = delete;

  Registration addOrRefresh(const std::string& url);
  void removeStale();
  ReceiverSnapshot snapshot() const;
  // Calls `visit` for every entry in registry order, without copying; `visit` must not change
  // the store.
  void forEach(const std::function<void(const std::string& url, WallTime stamped)>& visit) const;

  std::int64_t staleAfterMinutes() const { return staleAfterMinutes_; }
  std::size_t size() const;
  bool contains(const std::string& url) const;

  boost::asio::awaitable<Registration> registerUrl(std::string url) override;
  boost::asio::awaitable<ReceiverSnapshot> removeStaleAndSnapshot() override;
  boost::asio::awaitable<SharedBody> healthReport() override;
  boost::asio::awaitable<std::size_t> count() override;

 private:
  struct Receivers;
  std::unique_ptr<Receivers> receivers_;
  std::int64_t staleAfterMinutes_;
  WallClock clock_;
  IncrementalHealthReport report_;
};

// Whether an entry stamped `stamped` is stale at `now` under `staleAfterMinutes`.
bool isStale(WallTime stamped, WallTime now, std::int64_t staleAfterMinutes);

}  // namespace relay
