#include "registry/forward_target_store.hpp"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "core/log.hpp"

namespace relay {
namespace mi = boost::multi_index;

namespace {

using Target = ReportedReceiver;

using TargetIndex = mi::multi_index_container<
    Target, mi::indexed_by<mi::sequenced<>,
                           mi::hashed_unique<mi::member<Target, std::string, &Target::url>>>>;

}  // namespace

struct ForwardTargetStore::Targets {
  TargetIndex index;
};

ForwardTargetStore::ForwardTargetStore(std::int64_t staleAfterMinutes, Clock clock,
                                       std::size_t reportChunkBytes)
    : targets_(std::make_unique<Targets>()),
      staleAfterMinutes_(staleAfterMinutes),
      clock_(std::move(clock)),
      report_(staleAfterMinutes, reportChunkBytes) {}

ForwardTargetStore::~ForwardTargetStore() = default;

bool isStale(Micros stamped, Micros now, std::int64_t staleAfterMinutes) {
  // Signed age; wrapping subtraction keeps the arithmetic defined for any two stamps.
  const auto age =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                                static_cast<std::uint64_t>(stamped.time_since_epoch().count()));
  const std::int64_t wholeMinutes = age / 60'000'000;  // truncates toward zero
  return wholeMinutes > staleAfterMinutes;
}

Registration ForwardTargetStore::addOrRefresh(const std::string& url) {
  const Micros now = clock_();
  auto& byUrl = targets_->index.get<1>();
  if (auto it = byUrl.find(url); it != byUrl.end()) {
    byUrl.modify(it, [&](Target& t) { t.stamped = now; });
    report_.refreshed(*it);
    return Registration::refreshed;
  }
  const auto added = targets_->index.push_back(Target{url, now, {}});
  report_.appended(*added.first);
  return Registration::added;
}

void ForwardTargetStore::removeStale() {
  const Micros now = clock_();
  auto& inOrder = targets_->index.get<0>();
  std::vector<TargetIndex::iterator> stale;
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

TargetSnapshot ForwardTargetStore::snapshot() const {
  TargetSnapshot copy;
  copy.reserve(targets_->index.size());
  for (const Target& t : targets_->index) copy.emplace_back(t.url, t.stamped);
  return copy;
}

void ForwardTargetStore::forEach(
    const std::function<void(const std::string& url, Micros stamped)>& visit) const {
  for (const Target& t : targets_->index) visit(t.url, t.stamped);
}

std::size_t ForwardTargetStore::size() const {
  return targets_->index.size();
}

boost::asio::awaitable<Registration> ForwardTargetStore::registerUrl(std::string url) {
  if (maxReceivers_ && size() >= *maxReceivers_ && !contains(url)) co_return Registration::refused;
  co_return addOrRefresh(url);
}

boost::asio::awaitable<TargetSnapshot> ForwardTargetStore::removeStaleAndSnapshot() {
  removeStale();
  co_return snapshot();
}

boost::asio::awaitable<SharedBody> ForwardTargetStore::healthReport() {
  co_return report_.body();
}

boost::asio::awaitable<std::size_t> ForwardTargetStore::count() {
  co_return size();
}

bool ForwardTargetStore::contains(const std::string& url) const {
  const auto& byUrl = targets_->index.get<1>();
  return byUrl.find(url) != byUrl.end();
}

}  // namespace relay
