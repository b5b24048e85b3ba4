// The relay's copy of the shared registry, kept up to date from the change log
// (registry/redis/change_log.hpp) instead of read whole from Redis for every snapshot and report:
// after a change, a relay reads only the changes since the version its copy holds, and takes the
// snapshot and the health report from the copy, as the in-memory registry does (the same store,
// registry/receiver_store.hpp, with the stamps Redis gave).
//
// The copy is of one registry (its epoch) at one version. `install` takes one made from a whole
// read. `apply` brings it to the version read with the changes read after the copy's version, a
// slice of changes at a time for a caller that lets the loop run in between: the copy is always
// the registry as it was at its version (a member, one version's changes, is applied whole), so
// other reads may take it, and bring it further, between two slices. It refuses (and the copy is
// no longer held) when the changes are not exactly every version after the copy's up to the one
// read, when a change does not fit the copy (a new URL it already holds, a refresh of one it does
// not), or when the copy, at the version read, does not hold as many entries as both sorted sets
// had then; the caller then reads the whole registry. Changes at or below the copy's version are
// skipped (another read brought the copy beyond them first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/receiver_store.hpp"

namespace relay {

// Changes applied in one step of the loop (a few milliseconds of work), in whole members: a
// slice ends after the member that reaches it.
inline constexpr std::size_t kMirrorSliceChanges = 4096;

class RegistryMirror {
 public:
  // Whether a copy is held, of the registry with `epoch`.
  bool holds(std::string_view epoch) const { return store_ && held_ && epoch_ == epoch; }
  // The version of the copy held.
  std::uint64_t version() const { return version_; }

  // Takes `store` as the copy of the registry with `epoch` at `version`, unless the copy held is
  // of that registry and at that version or later (another read brought it there first). None
  // is held afterwards (every read is a whole one) when the epoch or the version is not known (a
  // key was missing).
  void install(std::shared_ptr<ReceiverStore> store, const std::string& epoch,
               std::optional<std::uint64_t> version);

  // What one read saw: the version, the sizes of both sorted sets, and the log's members after the
  // copy's version as it was then.
  struct Changes {
    std::uint64_t version = 0;
    std::size_t entries = 0;
    std::size_t stamps = 0;
    std::vector<std::string> members;
  };
  enum class Applied { done, more, refused };
  // Applies the members of `changes` from `next` on until `slice` changes were applied, and moves
  // `next` past them.
  Applied apply(const Changes& changes, std::size_t& next, std::size_t slice = kMirrorSliceChanges);

  // The store of the copy: its snapshot and health report. Shared, so that a report under way
  // keeps it while a later read replaces it.
  std::shared_ptr<ReceiverStore> store() const { return store_; }

 private:
  // Applies one member whole, or nothing of it: the number of changes applied, none when it does
  // not fit.
  std::optional<std::size_t> applyMember(const std::string& member);
  Applied refuse();

  std::shared_ptr<ReceiverStore> store_;
  bool held_ = false;
  std::string epoch_;
  std::uint64_t version_ = 0;
};

}  // namespace relay
