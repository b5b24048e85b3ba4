// The snapshot read straight from the registry's two sorted sets as Redis sends them, element by
// element (registry/redis/streamed_reply.hpp), with no copy of an entry but the snapshot's own:
// first every URL of the order set in registry order (`urls`, then `url` for each), then the
// stamps set's URL and stamp pairs in any order (`stamps`, then `stampPart` for each element),
// joined by URL. `finish` gives the snapshot, in registry order, in pieces of
// kSnapshotChunkEntries entries, and apart from it the URLs that had no stamp (a key Redis lost),
// in registry order. A stamp without an entry is ignored. A stamp is read as Redis writes a score:
// digits, or a double's text for very large values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "registry/receiver_snapshot.hpp"

namespace relay {

class SnapshotReader {
 public:
  struct Read {
    ReceiverSnapshot snapshot;
    std::vector<std::string> unstamped;
  };

  void urls(std::size_t count);
  void url(std::string_view url);
  void stamps(std::size_t elements);
  void stampPart(std::size_t index, std::string_view text);
  Read finish() &&;
  // What `finish` gives, entry by entry, for a caller that waits between calls: the next
  // `entries` stamped entries (at most) to `put` in registry order, their URLs moved; true once
  // every entry was given. Then `unstamped` gives the URLs that had no stamp, in registry order.
  using Put = std::function<void(std::string url, WallTime stamped)>;
  bool drainSome(const Put& put, std::size_t entries);
  std::vector<std::string> unstamped() &&;

 private:
  // Where each URL is in urls_: open addressing, each slot the URL's hash in its high 32 bits and
  // its index + 1 in the low ones (0: empty), at most half full. One flat array: a node per URL
  // (std::unordered_map) cost a third of the reading time in allocations and cache misses.
  void index(std::size_t entry);
  std::size_t find(std::string_view url) const;  // urls_.size() when absent
  void makeIndex(std::size_t entries);

  std::vector<std::string> urls_;
  std::vector<WallTime> stamps_;
  std::vector<bool> stamped_;
  std::vector<std::uint64_t> slots_;
  std::size_t pending_ = 0;  // the entry whose stamp comes next, or urls_.size() for none
  std::size_t drained_ = 0;  // the entries given so far
  bool draining_ = false;
  std::vector<std::string> unstamped_;
};

// A stamp as Redis writes a score.
WallTime stampOfScore(std::string_view text);

}  // namespace relay
