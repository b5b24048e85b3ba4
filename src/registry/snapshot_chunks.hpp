// The registry's snapshot kept in chunks, so that taking one costs a walk over chunks, not a
// copy of every entry, and fan-outs under way at the same time share one copy.
//
// The registry's entries are kept in chunks of up to `chunkEntries` consecutive entries in
// registry order. Each chunk keeps the lists of its URLs and times that the last snapshot was
// given (ReceiverSnapshot pieces), without owning them: while any snapshot holds them, the next
// snapshot takes the same lists for the chunks that did not change since. The registry tells of
// every change as it makes it: an entry appended at the end, an entry's time refreshed in place
// (only the chunk's list of times is built again), an entry about to be removed. `buildSome`
// builds again the lists of changed chunks, or of chunks whose lists no snapshot holds any more,
// a bounded number of entries at a time, so a caller can wait between calls; the registry may
// change between them. `snapshot` builds what is left and gives the registry as it is then.
// Emptied chunks are dropped and small neighbours joined as they are built again.
//
// The registry keeps its receivers as ListedReceiver at addresses that stay put until removal;
// the chunks keep pointers to them and write their `listed` place.
#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include "registry/incremental_health_report.hpp"
#include "registry/receiver_snapshot.hpp"

namespace relay {

struct ListedReceiver;

// Copying 1,024 URLs takes tens of microseconds; a registry of 1,000,000 is about 1,000 chunks.
inline constexpr std::size_t kSnapshotChunkEntries = 1024;

class SnapshotChunks {
 public:
  struct Chunk;
  // Where an entry is listed; only the chunks read or write it.
  struct Place {
    Chunk* chunk = nullptr;
    std::size_t slot = 0;
  };

  explicit SnapshotChunks(std::size_t chunkEntries = kSnapshotChunkEntries);
  ~SnapshotChunks();
  SnapshotChunks(const SnapshotChunks&) = delete;
  SnapshotChunks& operator=(const SnapshotChunks&) = delete;

  // `receiver` is now the last entry of the registry.
  void appended(const ListedReceiver& receiver);
  // `receiver`'s time changed; it keeps its place.
  void refreshed(const ListedReceiver& receiver);
  // `receiver` leaves the registry once this returns; the chunks no longer read it.
  void removing(const ListedReceiver& receiver);

  // Builds the lists of chunks that need it, stopping once about `entries` entries were built;
  // true when nothing is left to build. What it built is kept until the next `snapshot`.
  bool buildSome(std::size_t entries);
  // The registry now, sharing the lists still held by earlier snapshots.
  ReceiverSnapshot snapshot();
  // The number of chunks: how the entries are cut, for tests.
  std::size_t chunkCount() const { return chunks_.size(); }

 private:
  // Whether the chunk's lists must be built before a snapshot can take them; holds on to lists
  // still alive so that they stay so.
  static bool needsBuild(Chunk& chunk);
  static std::size_t build(Chunk& chunk);

  std::size_t chunkEntries_;
  std::list<Chunk> chunks_;
};

struct ListedReceiver : ReportedReceiver {
  mutable SnapshotChunks::Place listed;
};

}  // namespace relay
