// The relay's copy of the shared registry, kept up to date from the change log
// (registry/redis/change_log.hpp) instead of read whole from Redis for every snapshot and report:
// after a change, a relay reads only the changes since the version its copy holds, and takes the
// snapshot and the health report from the copy, as the in-memory registry does (the same store,
// registry/receiver_store.hpp, with the stamps Redis gave).
//
// The copy is of one registry (its epoch) at one version. `install` takes one made from a whole
// read.
// `apply` brings it to the version read with the changes read after the copy's version: it refuses
// (false, and the copy is no longer held) when they are not exactly every version after the
// copy's, up to the one read, or when a change does not fit the copy (a new URL it already holds,
// a refresh of one it does not); the caller then reads the whole registry. Changes at or below
// the copy's version are skipped (another read brought the copy beyond them first).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/receiver_store.hpp"

namespace relay {

inline constexpr std::size_t kMirrorMostChanges = 16384;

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
  bool apply(std::uint64_t version, const std::vector<std::string>& members);

  // The store of the copy: its snapshot and health report. Shared, so that a report under way
  // keeps it while a later read replaces it. More changes than kMirrorMostChanges at once are
  // refused: applied in one step of the loop, they would hold it too long, while a whole read
  // goes a slice at a time.
  std::shared_ptr<ReceiverStore> store() const { return store_; }

 private:
  std::shared_ptr<ReceiverStore> store_;
  bool held_ = false;
  std::string epoch_;
  std::uint64_t version_ = 0;
};

// A version as Redis keeps it (decimal text); none when it is not one.
std::optional<std::uint64_t> versionOf(std::string_view text);

}  // namespace relay
