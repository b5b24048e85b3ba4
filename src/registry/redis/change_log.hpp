// The shared registry's change log: every change of the registry in Redis is also written, by the
// same script, as one member of the sorted set "vrx:registry:changes", scored by the registry's
// version after it, so that a relay that holds a copy of the registry as of version v reads only
// the changes after v (ZRANGE … BYSCORE), not the whole registry.
//
// A member is the version in decimal, then a space, then the changes of that version, each one
// self-delimiting:
//   a<stamp>:<length>:<url>   a new URL, now the last entry, stamped <stamp> (µs since the epoch)
//   r<stamp>:<length>:<url>   a known URL stamped anew; it keeps its place
//   d<length>:<url>           a URL removed (one not held is no fault: it had no stamp)
//   *                         too many changes to write: read the whole registry again
// where <length> is the URL's length in bytes. The log keeps about as many members as the
// registry has entries (at least kChangeLogFloor), the oldest dropped first, so that its memory in
// Redis stays in proportion to the registry's: a relay whose copy lags further reads the whole
// registry instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"

namespace relay {

inline constexpr std::size_t kChangeLogFloor = 1024;
// A removal of more URLs than this at once is written as `*`.
inline constexpr std::size_t kChangeLogMostRemoved = 1024;

struct RegistryChange {
  enum class Kind { added, refreshed, removed };
  Kind kind;
  std::string_view url;  // into the member
  WallTime stamped;      // for `added` and `refreshed`
};

struct ChangeLogEntry {
  std::uint64_t version = 0;
  bool readAgain = false;  // `*`
  std::vector<RegistryChange> changes;
};

// The registry's version as Redis keeps it ("vrx:registry:version", and each member's first
// number): decimal digits alone; none for any other text.
std::optional<std::uint64_t> versionOf(std::string_view text);

// One member's changes; none for a member that is not in the form above.
std::optional<ChangeLogEntry> parseChangeLogEntry(std::string_view member);

}  // namespace relay
