#include "registry/snapshot_chunks.hpp"

#include <utility>
#include <vector>

namespace relay {

struct SnapshotChunks::Chunk {
  std::vector<const ListedReceiver*> entries;  // null: removed since the lists were built
  std::size_t live = 0;
  bool urlsChanged = true;    // an entry came or went since `urls` was built
  bool stampsChanged = true;  // or a time changed, since `stamps` was built
  // The lists given to the last snapshot: not owned, so they go when the snapshots do ...
  std::weak_ptr<const ReceiverSnapshot::Urls> givenUrls;
  std::weak_ptr<const ReceiverSnapshot::Stamps> givenStamps;
  // ... and held from the time they are built or found alive until the next snapshot takes them.
  std::shared_ptr<const ReceiverSnapshot::Urls> urls;
  std::shared_ptr<const ReceiverSnapshot::Stamps> stamps;
};

SnapshotChunks::SnapshotChunks(std::size_t chunkEntries)
    : chunkEntries_(chunkEntries == 0 ? 1 : chunkEntries) {}

SnapshotChunks::~SnapshotChunks() = default;

void SnapshotChunks::appended(const ListedReceiver& receiver) {
  if (chunks_.empty() || chunks_.back().entries.size() >= chunkEntries_) chunks_.emplace_back();
  Chunk& last = chunks_.back();
  receiver.listed = Place{&last, last.entries.size()};
  last.entries.push_back(&receiver);
  ++last.live;
  last.urlsChanged = last.stampsChanged = true;
}

void SnapshotChunks::refreshed(const ListedReceiver& receiver) {
  receiver.listed.chunk->stampsChanged = true;
}

void SnapshotChunks::removing(const ListedReceiver& receiver) {
  Chunk& chunk = *receiver.listed.chunk;
  chunk.entries[receiver.listed.slot] = nullptr;
  --chunk.live;
  chunk.urlsChanged = chunk.stampsChanged = true;
}

bool SnapshotChunks::needsBuild(Chunk& chunk) {
  if (!chunk.urlsChanged && !chunk.urls) chunk.urls = chunk.givenUrls.lock();
  if (!chunk.stampsChanged && !chunk.stamps) chunk.stamps = chunk.givenStamps.lock();
  return chunk.urlsChanged || chunk.stampsChanged || !chunk.urls || !chunk.stamps;
}

std::size_t SnapshotChunks::build(Chunk& chunk) {
  std::size_t kept = 0;
  for (const ListedReceiver* entry : chunk.entries) {
    if (entry == nullptr) continue;
    entry->listed.slot = kept;
    chunk.entries[kept++] = entry;
  }
  chunk.entries.resize(kept);
  if (chunk.urlsChanged || !chunk.urls) {
    ReceiverSnapshot::Urls urls;
    urls.reserve(kept);
    for (const ListedReceiver* entry : chunk.entries) urls.push_back(entry->url);
    chunk.urls = std::make_shared<const ReceiverSnapshot::Urls>(std::move(urls));
    chunk.urlsChanged = false;
  }
  if (chunk.stampsChanged || !chunk.stamps) {
    ReceiverSnapshot::Stamps stamps;
    stamps.reserve(kept);
    for (const ListedReceiver* entry : chunk.entries) stamps.push_back(entry->stamped);
    chunk.stamps = std::make_shared<const ReceiverSnapshot::Stamps>(std::move(stamps));
    chunk.stampsChanged = false;
  }
  return kept;
}

bool SnapshotChunks::buildSome(std::size_t entries) {
  // Drop emptied chunks, join a changed chunk with its neighbour while both fit in one, and
  // build what needs it. It stops only right after a build, so every entry's place is right
  // whenever the registry may change again.
  std::size_t done = 0;
  Chunk* previous = nullptr;
  bool previousNeeds = false;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    Chunk& chunk = *it;
    if (chunk.live == 0) {
      it = chunks_.erase(it);
      continue;
    }
    const bool needs = needsBuild(chunk);
    if (previous != nullptr && (chunk.urlsChanged || previous->urlsChanged) &&
        previous->live + chunk.live <= chunkEntries_) {
      for (const ListedReceiver* entry : chunk.entries) {
        if (entry == nullptr) continue;
        entry->listed.chunk = previous;  // its slot is set when `previous` is built
        previous->entries.push_back(entry);
      }
      previous->live += chunk.live;
      previous->urlsChanged = previous->stampsChanged = true;
      previousNeeds = true;
      done += chunk.live;
      it = chunks_.erase(it);
      continue;
    }
    if (previous != nullptr && previousNeeds) {
      done += build(*previous);
      if (done >= entries) return false;
    }
    previous = &chunk;
    previousNeeds = needs;
    ++it;
  }
  if (previous != nullptr && previousNeeds) build(*previous);
  return true;
}

ReceiverSnapshot SnapshotChunks::snapshot() {
  buildSome(static_cast<std::size_t>(-1));
  std::vector<ReceiverSnapshot::Piece> pieces;
  pieces.reserve(chunks_.size());
  for (Chunk& chunk : chunks_) {
    chunk.givenUrls = chunk.urls;
    chunk.givenStamps = chunk.stamps;
    pieces.push_back({std::move(chunk.urls), std::move(chunk.stamps)});
    chunk.urls.reset();
    chunk.stamps.reset();
  }
  return ReceiverSnapshot(std::move(pieces));
}

}  // namespace relay
