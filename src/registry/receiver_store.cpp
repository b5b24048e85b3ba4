#include "registry/receiver_store.hpp"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "core/log.hpp"

namespace relay {
namespace mi = boost::multi_index;

namespace {

using Target = ReportedReceiver;

using ReceiverIndex = mi::multi_index_container<
    Target, mi::indexed_by<mi::sequenced<>,
                           mi::hashed_unique<mi::member<Target, std::string, &Target::url>>>>;

}  // namespace

struct ReceiverStore::Receivers {
  ReceiverIndex index;
};

ReceiverStore::ReceiverStore(std::int64_t staleAfterMinutes, WallClock clock,
                             std::size_t reportChunkBytes)
    : receivers_(std::make_unique<Receivers>()),
      staleAfterMinutes_(staleAfterMinutes),
      clock_(std::move(clock)),
      report_(staleAfterMinutes, reportChunkBytes) {}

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
  const WallTime now = clock_();
  auto& byUrl = receivers_->index.get<1>();
  if (auto it = byUrl.find(url); it != byUrl.end()) {
    byUrl.modify(it, [&](Target& t) { t.stamped = now; });
    report_.refreshed(*it);
    return Registration::refreshed;
  }
  const auto added = receivers_->index.push_back(Target{url, now, {}});
  report_.appended(*added.first);
  return Registration::added;
}

void ReceiverStore::removeStale() {
  const WallTime now = clock_();
  auto& inOrder = receivers_->index.get<0>();
  std::vector<ReceiverIndex::iterator> stale;
  for (auto it = inOrder.begin(); it != inOrder.end(); ++it) {
    if (isStale(it->stamped, now, staleAfterMinutes_)) stale.push_back(it);
  }
  for (auto it : stale) {
    const std::string url = it->url;
    report_.removing(*it);
    inOrder.erase(it);
    log().info("Removing stale client " + escapeControlChars(url));
  }
}

ReceiverSnapshot ReceiverStore::snapshot() const {
  ReceiverSnapshot copy;
  copy.reserve(receivers_->index.size());
  for (const Target& t : receivers_->index) copy.emplace_back(t.url, t.stamped);
  return copy;
}

void ReceiverStore::forEach(
    const std::function<void(const std::string& url, WallTime stamped)>& visit) const {
  for (const Target& t : receivers_->index) visit(t.url, t.stamped);
}

std::size_t ReceiverStore::size() const {
  return receivers_->index.size();
}

boost::asio::awaitable<Registration> ReceiverStore::registerUrl(std::string url) {
  if (maxReceivers_ && size() >= *maxReceivers_ && !contains(url)) co_return Registration::refused;
  co_return addOrRefresh(url);
}

boost::asio::awaitable<ReceiverSnapshot> ReceiverStore::removeStaleAndSnapshot() {
  removeStale();
  co_return snapshot();
}

boost::asio::awaitable<SharedBody> ReceiverStore::healthReport() {
  co_return report_.body();
}

boost::asio::awaitable<std::size_t> ReceiverStore::count() {
  co_return size();
}

bool ReceiverStore::contains(const std::string& url) const {
  const auto& byUrl = receivers_->index.get<1>();
  return byUrl.find(url) != byUrl.end();
}

}  // namespace relay
