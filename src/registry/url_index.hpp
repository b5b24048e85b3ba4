// The registry's entries by URL: a hash table that grows a small part at a time.
//
// A single hash table of a million entries, when it grows, moves all of them in one step: the
// registry's one table did so at about 786,000 receivers and held the event loop for 235 ms of
// CPU inside one registration. Here the URLs are spread by their hash over kUrlIndexShards
// tables (open addressing, linear probing, at most 70 % full); each grows on its own, when an
// insertion fills it, by moving only its own entries: about 1/256 of the registry, a millisecond
// with a million receivers. It holds one place (8 bytes) per slot and nothing per entry beyond.
//
// It keeps the places (list positions) of entries whose URL texts live in the entries, and reads
// a URL through its place: an entry must stay put and keep its URL while it is in the index.
// `empty` is a place that never holds an entry (the list's end).
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include "registry/snapshot_chunks.hpp"

namespace relay {

inline constexpr std::size_t kUrlIndexShards = 256;

class UrlIndex {
 public:
  using Place = std::list<ListedReceiver>::iterator;

  explicit UrlIndex(Place empty) : empty_(empty) {}

  std::optional<Place> find(std::string_view url) const;
  // `place`'s URL must not be in the index yet.
  void insert(Place place);
  // Whether the URL was there.
  bool erase(std::string_view url);
  std::size_t size() const { return size_; }
  // The slots of the largest shard: what its next growth moves at most, for tests.
  std::size_t largestShardSlots() const;

 private:
  struct Shard {
    std::vector<Place> slots;  // a power of two long, or empty
    std::size_t size = 0;
  };
  Shard& shardOf(std::size_t hash) { return shards_[hash % kUrlIndexShards]; }
  const Shard& shardOf(std::size_t hash) const { return shards_[hash % kUrlIndexShards]; }
  // The slot holding `url` in `shard`, or the empty slot where it would go.
  std::size_t slotOf(const Shard& shard, std::size_t hash, std::string_view url) const;
  void grow(Shard& shard);

  Place empty_;
  std::array<Shard, kUrlIndexShards> shards_;
  std::size_t size_ = 0;
};

}  // namespace relay
