#include "registry/redis/registry_mirror.hpp"

#include <charconv>

#include "registry/redis/change_log.hpp"

namespace relay {

std::optional<std::uint64_t> versionOf(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

void RegistryMirror::install(std::shared_ptr<ReceiverStore> store, const std::string& epoch,
                             std::optional<std::uint64_t> version) {
  if (holds(epoch) && version && version_ >= *version) return;
  store_ = std::move(store);
  held_ = !epoch.empty() && version.has_value();
  epoch_ = epoch;
  version_ = version.value_or(0);
}

bool RegistryMirror::apply(std::uint64_t version, const std::vector<std::string>& members) {
  if (!store_ || !held_) return false;
  held_ = false;  // until every change fitted
  if (members.size() > kMirrorMostChanges) return false;
  for (const std::string& member : members) {
    const auto entry = parseChangeLogEntry(member);
    if (!entry) return false;
    if (entry->version <= version_) continue;
    if (entry->version != version_ + 1 || entry->readAgain) return false;
    for (const RegistryChange& change : entry->changes) {
      const std::string url(change.url);
      switch (change.kind) {
        case RegistryChange::Kind::added:
          if (store_->contains(url)) return false;
          store_->put(url, change.stamped);
          break;
        case RegistryChange::Kind::refreshed:
          if (!store_->contains(url)) return false;
          store_->put(url, change.stamped);
          break;
        case RegistryChange::Kind::removed:
          store_->erase(url);
          break;
      }
    }
    version_ = entry->version;
  }
  held_ = version_ >= version;
  return held_;
}

}  // namespace relay
