/*
 * Keeps the copy in step with the change log. `install` swaps in a store from a whole read, and
 * `apply` walks the log's members through `applyMember` one version at a time. Each member is
 * checked to fit before anything in it changes, and the final version and both set sizes are
 * checked at the end. Any mismatch clears `held_`, so every later `apply` refuses until a whole
 * read installs a copy again.
 */
#include "registry/redis/registry_mirror.hpp"

#include <algorithm>

#include "registry/redis/change_log.hpp"

namespace relay {

void RegistryMirror::install(std::shared_ptr<ReceiverStore> store, const std::string& epoch,
                             std::optional<std::uint64_t> version) {
  // A whole read no newer than the copy held is dropped, so a slower read cannot set the copy
  // back.
  if (holds(epoch) && version && version_ >= *version) return;
  store_ = std::move(store);
  // Without a known epoch and version the store is still taken for this snapshot, but `apply`
  // refuses, forcing whole reads.
  held_ = !epoch.empty() && version.has_value();
  epoch_ = epoch;
  version_ = version.value_or(0);
}

RegistryMirror::Applied RegistryMirror::refuse() {
  held_ = false;
  return Applied::refused;
}

std::optional<std::size_t> RegistryMirror::applyMember(const std::string& member) {
  const auto entry = parseChangeLogEntry(member);
  if (!entry) return std::nullopt;
  if (entry->version <= version_) return 0;  // in the copy already
  // Only the very next version fits: a copy at 7 takes 8 but refuses 9. An entry marked readAgain
  // is refused as well.
  if (entry->version != version_ + 1 || entry->readAgain) return std::nullopt;
  // This first loop only checks, so a misfit leaves the store untouched: a refreshed URL must be
  // held, and any other non-removed change must not be.
  for (const RegistryChange& change : entry->changes) {
    if (change.kind == RegistryChange::Kind::removed) continue;
    const bool held = store_->contains(change.url);
    if (held != (change.kind == RegistryChange::Kind::refreshed)) return std::nullopt;
  }
  for (const RegistryChange& change : entry->changes) {
    if (change.kind == RegistryChange::Kind::removed) {
      store_->erase(change.url);
    } else {
      store_->put(std::string(change.url), change.stamped);
    }
  }
  version_ = entry->version;
  return entry->changes.size();
}

RegistryMirror::Applied RegistryMirror::apply(const Changes& changes, std::size_t& next,
                                              std::size_t slice) {
  if (!store_ || !held_) return Applied::refused;
  for (std::size_t done = 0; next < changes.members.size() && done < slice; ++next) {
    const auto applied = applyMember(changes.members[next]);
    if (!applied) return refuse();
    // A member worth zero changes still counts as one, so each step advances. A slice ends after
    // the member that crosses it: at 4090 of 4096, a member of 10 changes ends the slice at 4100.
    done += std::max<std::size_t>(*applied, 1);
  }
  if (next < changes.members.size()) return Applied::more;
  // The members ran out before the version read, meaning the log was cut short.
  if (version_ < changes.version) return refuse();
  // At the version read, the copy holds what both sets held then (a copy brought further by
  // another read was checked by it).
  if (version_ == changes.version &&
      (store_->size() != changes.entries || store_->size() != changes.stamps)) {
    return refuse();
  }
  return Applied::done;
}

}  // namespace relay
