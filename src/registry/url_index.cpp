#include "registry/url_index.hpp"

#include <algorithm>
#include <functional>

namespace relay {
namespace {

constexpr std::size_t kFirstSlots = 16;

std::size_t hashOf(std::string_view url) {
  return std::hash<std::string_view>{}(url);
}

// The slot where an entry of `hash` is looked for first, in a shard of `slots` slots; the low
// bits chose the shard, so the slot takes the others.
std::size_t homeOf(std::size_t hash, std::size_t slots) {
  return (hash / kUrlIndexShards) & (slots - 1);
}

}  // namespace

std::size_t UrlIndex::slotOf(const Shard& shard, std::size_t hash, std::string_view url) const {
  const std::size_t mask = shard.slots.size() - 1;
  std::size_t at = homeOf(hash, shard.slots.size());
  while (shard.slots[at] != empty_ && shard.slots[at]->url != url) at = (at + 1) & mask;
  return at;
}

std::optional<UrlIndex::Place> UrlIndex::find(std::string_view url) const {
  const std::size_t hash = hashOf(url);
  const Shard& shard = shardOf(hash);
  if (shard.size == 0) return std::nullopt;
  const Place found = shard.slots[slotOf(shard, hash, url)];
  if (found == empty_) return std::nullopt;
  return found;
}

void UrlIndex::grow(Shard& shard) {
  std::vector<Place> old(std::max(shard.slots.size() * 2, kFirstSlots), empty_);
  old.swap(shard.slots);
  for (const Place& place : old) {
    if (place == empty_) continue;
    shard.slots[slotOf(shard, hashOf(place->url), place->url)] = place;
  }
}

void UrlIndex::insert(Place place) {
  const std::size_t hash = hashOf(place->url);
  Shard& shard = shardOf(hash);
  if ((shard.size + 1) * 10 > shard.slots.size() * 7) grow(shard);
  shard.slots[slotOf(shard, hash, place->url)] = place;
  ++shard.size;
  ++size_;
}

bool UrlIndex::erase(std::string_view url) {
  const std::size_t hash = hashOf(url);
  Shard& shard = shardOf(hash);
  if (shard.size == 0) return false;
  std::size_t hole = slotOf(shard, hash, url);
  if (shard.slots[hole] == empty_) return false;
  // Moves back every later entry of the run that would no longer be found across the hole.
  const std::size_t mask = shard.slots.size() - 1;
  for (std::size_t at = (hole + 1) & mask; shard.slots[at] != empty_; at = (at + 1) & mask) {
    const std::size_t home = homeOf(hashOf(shard.slots[at]->url), shard.slots.size());
    // The entry stays when its home lies cyclically in (hole, at].
    const bool stays = hole <= at ? hole < home && home <= at : hole < home || home <= at;
    if (stays) continue;
    shard.slots[hole] = shard.slots[at];
    hole = at;
  }
  shard.slots[hole] = empty_;
  --shard.size;
  --size_;
  return true;
}

std::size_t UrlIndex::largestShardSlots() const {
  std::size_t largest = 0;
  for (const Shard& shard : shards_) largest = std::max(largest, shard.slots.size());
  return largest;
}

}  // namespace relay
