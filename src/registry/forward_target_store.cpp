#include "registry/forward_target_store.hpp"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "core/log.hpp"
#include "registry/health_report.hpp"

namespace relay {
namespace mi = boost::multi_index;

namespace {

struct Target {
  std::string url;
  Micros stamped;
};

using TargetIndex = mi::multi_index_container<
    Target, mi::indexed_by<mi::sequenced<>,
                           mi::hashed_unique<mi::member<Target, std::string, &Target::url>>>>;

}  // namespace

struct ForwardTargetStore::Targets {
  TargetIndex index;
};

ForwardTargetStore::ForwardTargetStore(std::int64_t staleAfterMinutes, Clock clock)
    : targets_(std::make_unique<Targets>()),
      staleAfterMinutes_(staleAfterMinutes),
      clock_(std::move(clock)) {}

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
  ++changeCount_;
  auto& byUrl = targets_->index.get<1>();
  if (auto it = byUrl.find(url); it != byUrl.end()) {
    byUrl.modify(it, [&](Target& t) { t.stamped = now; });
    return Registration::refreshed;
  }
  targets_->index.push_back(Target{url, now});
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
    inOrder.erase(it);
    ++changeCount_;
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

// Built once per change: any number of health requests between two changes share one text.
boost::asio::awaitable<std::shared_ptr<const std::string>> ForwardTargetStore::healthReport() {
  if (!report_ || reportChange_ != changeCount_) {
    report_ = std::make_shared<const std::string>(healthReportJson(*this));
    reportChange_ = changeCount_;
  }
  co_return report_;
}

boost::asio::awaitable<std::size_t> ForwardTargetStore::count() {
  co_return size();
}

bool ForwardTargetStore::contains(const std::string& url) const {
  const auto& byUrl = targets_->index.get<1>();
  return byUrl.find(url) != byUrl.end();
}

}  // namespace relay
