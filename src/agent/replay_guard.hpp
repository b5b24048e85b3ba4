// The ids of the signed deliveries that the receiver accepted, kept while a copy of one could
// still pass the timestamp check: a delivery stamped T is accepted until T + the tolerance (by
// the receiver's clock), so its id is kept until then and dropped after.
//
// Memory is bounded: at most `maxIds` ids are kept. When one more must be kept, the id with the
// oldest timestamp is dropped and that timestamp becomes the floor: from then on a delivery
// stamped at or before the floor is refused, since it could be a copy of a dropped one. A
// flood thus makes the receiver stricter, never open to a replay. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

class ReplayGuard {
 public:
  static constexpr std::size_t kMaxIds = 16384;

  enum class Verdict { fresh, seen, belowFloor };

  // `toleranceSeconds`: how far a timestamp may lie from the clock (both ways).
  explicit ReplayGuard(std::int64_t toleranceSeconds, std::size_t maxIds = kMaxIds);

  // Whether a delivery `id` stamped `timestamp` may be accepted as far as replays go.
  Verdict check(std::string_view id, std::int64_t timestamp) const;

  // Keeps `id`, accepted at `now` (Unix seconds), after dropping the ids whose time is over;
  // gives the verdict that check() gave just before: nothing is kept unless it was fresh.
  Verdict accept(std::string_view id, std::int64_t timestamp, std::int64_t now);

  std::size_t size() const { return byId_.size(); }

 private:
  void forgetUntil(std::int64_t now);
  void dropOldest();

  std::int64_t tolerance_;
  std::size_t maxIds_;
  std::int64_t floor_ = std::numeric_limits<std::int64_t>::min();
  std::unordered_map<std::string, std::int64_t> byId_;      // id → timestamp
  std::multimap<std::int64_t, const std::string*> byTime_;  // timestamp → the id in byId_
};

}  // namespace relay
