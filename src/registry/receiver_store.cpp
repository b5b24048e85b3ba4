#include "registry/receiver_store.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

#include "core/let_others_run.hpp"
#include "core/log.hpp"
#include "registry/url_index.hpp"

namespace relay {

namespace {

using Target = ListedReceiver;

// Building a health report chunk writes its entries' text: about 64 bytes each.
constexpr std::size_t kReportBytesPerEntry = 64;
// Rounds of building the health report before it is finished in one step, whatever registrations
// keep changing meanwhile.
constexpr int kHealthRounds = 1000;

}  // namespace

// The entries in registry order, and by URL (registry/url_index.hpp: a table that grows a
// little at a time, never the whole registry in one step).
struct ReceiverStore::Receivers {
  using Entries = std::list<Target>;
  Entries inOrder;
  UrlIndex byUrl{inOrder.end()};
  bool passing = false;   // a pass holds the registry
  bool removing = false;  // and removes entries now
  // What waiters wait on while a pass holds the registry; made by the first one to wait, and
  // cancelled when the pass stops removing and when it ends.
  std::shared_ptr<boost::asio::steady_timer> gate;

  void openGate() {
    if (gate) gate->cancel();
    gate.reset();
  }
};

// Holds the registry for one pass, and lets it go however the pass ends.
class ReceiverStore::PassHold {
 public:
  explicit PassHold(Receivers& receivers) : receivers_(receivers) { receivers_.passing = true; }
  ~PassHold() {
    receivers_.passing = false;
    receivers_.removing = false;
    receivers_.openGate();
  }
  PassHold(const PassHold&) = delete;
  PassHold& operator=(const PassHold&) = delete;

 private:
  Receivers& receivers_;
};

ReceiverStore::ReceiverStore(std::int64_t staleAfterMinutes, WallClock clock,
                             std::size_t reportChunkBytes, std::size_t sliceEntries)
    : receivers_(std::make_unique<Receivers>()),
      staleAfterMinutes_(staleAfterMinutes),
      clock_(std::move(clock)),
      report_(staleAfterMinutes, reportChunkBytes),
      chunks_(std::min(kSnapshotChunkEntries, sliceEntries)),  // a chunk is built within a slice
      sliceEntries_(std::max<std::size_t>(sliceEntries, 1)),
      reportChunksPerSlice_(std::max<std::size_t>(
          sliceEntries_ * kReportBytesPerEntry / std::max<std::size_t>(reportChunkBytes, 1), 1)) {}

ReceiverStore::~ReceiverStore() = default;

bool isStale(WallTime stamped, WallTime now, std::int64_t staleAfterMinutes) {
  // Signed age; wrapping subtraction keeps the arithmetic defined for any two stamps.
  const auto age =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                                static_cast<std::uint64_t>(stamped.time_since_epoch().count()));
  const std::int64_t wholeMinutes = age / 60'000'000;  // truncates toward zero
  return wholeMinutes > staleAfterMinutes;
}

Registration ReceiverStore::addOrRefresh(const std::string& url) {
  return put(url, clock_());
}

Registration ReceiverStore::put(std::string url, WallTime now) {
  Receivers& r = *receivers_;
  if (const auto found = r.byUrl.find(url)) {
    Target& t = **found;
    t.stamped = now;
    report_.refreshed(t);
    chunks_.refreshed(t);
    return Registration::refreshed;
  }
  r.inOrder.push_back(Target{{std::move(url), now, {}}, {}});
  const auto added = std::prev(r.inOrder.end());
  r.byUrl.insert(added);
  report_.appended(*added);
  chunks_.appended(*added);
  return Registration::added;
}

namespace {

using Entry = std::list<Target>::iterator;

// Takes one entry out of the registry and its views.
void eraseEntry(std::list<Target>& inOrder, UrlIndex& byUrl, Entry it,
                IncrementalHealthReport& report, SnapshotChunks& chunks) {
  report.removing(*it);
  chunks.removing(*it);
  byUrl.erase(it->url);
  inOrder.erase(it);
}

// Removes one entry and logs it.
void removeEntry(std::list<Target>& inOrder, UrlIndex& byUrl, Entry it,
                 IncrementalHealthReport& report, SnapshotChunks& chunks) {
  const std::string url = it->url;
  eraseEntry(inOrder, byUrl, it, report, chunks);
  log().info("Removing stale client " + escapeControlChars(url));
}

}  // namespace

void ReceiverStore::removeStale() {
  const WallTime now = clock_();
  auto& inOrder = receivers_->inOrder;
  std::vector<Entry> stale;
  for (auto it = inOrder.begin(); it != inOrder.end(); ++it) {
    if (isStale(it->stamped, now, staleAfterMinutes_)) stale.push_back(it);
  }
  for (auto it : stale) removeEntry(inOrder, receivers_->byUrl, it, report_, chunks_);
}

ReceiverSnapshot ReceiverStore::snapshot() const {
  return chunks_.snapshot();
}

void ReceiverStore::forEach(
    const std::function<void(const std::string& url, WallTime stamped)>& visit) const {
  for (const Target& t : receivers_->inOrder) visit(t.url, t.stamped);
}

std::size_t ReceiverStore::size() const {
  return receivers_->inOrder.size();
}

boost::asio::awaitable<void> ReceiverStore::untilNoPass(bool onlyWhileRemoving) {
  Receivers& r = *receivers_;
  while (r.passing && (r.removing || !onlyWhileRemoving)) {
    if (!r.gate) {
      r.gate = std::make_shared<boost::asio::steady_timer>(
          co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    }
    const auto gate = r.gate;
    boost::system::error_code ignored;
    co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

boost::asio::awaitable<Registration> ReceiverStore::registerUrl(std::string url) {
  co_await untilNoPass(false);
  if (maxReceivers_ && size() >= *maxReceivers_ && !contains(url)) co_return Registration::refused;
  co_return addOrRefresh(url);
}

// The pass of removeStale and then the snapshot, as one step for every other operation of the
// store, in slices between which the event loop runs. Nothing else changes the registry while
// the pass holds it, so its iterators stay valid across the waits.
boost::asio::awaitable<ReceiverSnapshot> ReceiverStore::removeStaleAndSnapshot() {
  co_await untilNoPass(false);
  PassHold hold(*receivers_);
  const WallTime now = clock_();
  auto& inOrder = receivers_->inOrder;
  std::vector<Entry> stale;
  std::size_t walked = 0;
  for (auto it = inOrder.begin(); it != inOrder.end(); ++it) {
    if (isStale(it->stamped, now, staleAfterMinutes_)) stale.push_back(it);
    if (++walked % sliceEntries_ == 0) co_await letOthersRun();
  }
  if (!stale.empty()) {
    receivers_->removing = true;
    const std::size_t removalSlice = std::max<std::size_t>(sliceEntries_ / 16, 1);
    for (std::size_t i = 0; i < stale.size(); ++i) {
      removeEntry(inOrder, receivers_->byUrl, stale[i], report_, chunks_);
      if ((i + 1) % removalSlice == 0 && i + 1 < stale.size()) co_await letOthersRun();
    }
    receivers_->removing = false;
    receivers_->openGate();  // the health report and the count may go on
  }
  while (!chunks_.buildSome(sliceEntries_)) co_await letOthersRun();
  co_return chunks_.snapshot();
}

boost::asio::awaitable<ReceiverSnapshot> ReceiverStore::snapshotInSlices() {
  while (!chunks_.buildSome(sliceEntries_)) co_await letOthersRun();
  co_return chunks_.snapshot();
}

boost::asio::awaitable<SharedBody> ReceiverStore::healthReport() {
  for (int round = 0;; ++round) {
    co_await untilNoPass(true);
    if (round >= kHealthRounds || report_.buildSome(reportChunksPerSlice_)) {
      co_return report_.body();
    }
    co_await letOthersRun();
  }
}

boost::asio::awaitable<std::size_t> ReceiverStore::count() {
  co_await untilNoPass(true);
  co_return size();
}

boost::asio::awaitable<bool> ReceiverStore::removeUrl(std::string url) {
  co_await untilNoPass(false);
  co_return erase(url);
}

bool ReceiverStore::erase(std::string_view url) {
  Receivers& r = *receivers_;
  const auto found = r.byUrl.find(url);
  if (!found) return false;
  eraseEntry(r.inOrder, r.byUrl, *found, report_, chunks_);
  return true;
}

bool ReceiverStore::contains(std::string_view url) const {
  return receivers_->byUrl.find(url).has_value();
}

}  // namespace relay
