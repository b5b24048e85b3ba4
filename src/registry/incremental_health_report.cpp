#include "registry/incremental_health_report.hpp"

#include <utility>

#include "registry/health_report.hpp"

namespace relay {

struct IncrementalHealthReport::Chunk {
  std::vector<const ReportedReceiver*> entries;  // null: removed since the text was built
  std::size_t live = 0;
  std::size_t bytes = 0;                    // the entries' estimated text length
  std::shared_ptr<const std::string> text;  // every entry preceded by ','
  bool ascii = true;
  bool stale = true;  // changed since `text` was built
};

namespace {

// ,"<url>":"<time text>": a time text has at most 27 characters. URLs with characters that JSON
// escapes take more; the estimate only decides where chunks are cut.
std::size_t estimatedBytes(const ReportedReceiver& receiver) {
  return receiver.url.size() + 34;
}

}  // namespace

IncrementalHealthReport::IncrementalHealthReport(std::int64_t staleAfterMinutes,
                                                 std::size_t chunkBytes)
    : head_(std::make_shared<const std::string>(wire::healthReportHead(staleAfterMinutes))),
      tail_(std::make_shared<const std::string>(wire::kHealthReportTail)),
      chunkBytes_(chunkBytes) {}

IncrementalHealthReport::~IncrementalHealthReport() = default;

void IncrementalHealthReport::appended(const ReportedReceiver& receiver) {
  if (chunks_.empty() || chunks_.back().bytes >= chunkBytes_) chunks_.emplace_back();
  Chunk& last = chunks_.back();
  receiver.place = Place{&last, last.entries.size()};
  last.entries.push_back(&receiver);
  ++last.live;
  last.bytes += estimatedBytes(receiver);
  last.stale = true;
  body_.reset();
}

void IncrementalHealthReport::refreshed(const ReportedReceiver& receiver) {
  receiver.place.chunk->stale = true;
  body_.reset();
}

void IncrementalHealthReport::removing(const ReportedReceiver& receiver) {
  Chunk& chunk = *receiver.place.chunk;
  chunk.entries[receiver.place.slot] = nullptr;
  --chunk.live;
  chunk.bytes -= estimatedBytes(receiver);
  chunk.stale = true;
  body_.reset();
}

void IncrementalHealthReport::rebuild(Chunk& chunk) {
  std::size_t kept = 0;
  for (const ReportedReceiver* entry : chunk.entries) {
    if (entry == nullptr) continue;
    entry->place.slot = kept;
    chunk.entries[kept++] = entry;
  }
  chunk.entries.resize(kept);
  std::string text;
  text.reserve(chunk.bytes);
  for (const ReportedReceiver* entry : chunk.entries) {
    text.push_back(',');
    wire::appendHealthReportEntry(text, entry->url, entry->stamped, stamps_);
  }
  chunk.ascii = isAscii(text);
  chunk.text = std::make_shared<const std::string>(std::move(text));
  chunk.stale = false;
}

bool IncrementalHealthReport::buildSome(std::size_t chunks) {
  if (body_) return true;
  // Drop emptied chunks, join a changed chunk with its neighbour while both fit in one, then
  // build again what changed. It stops only right after a build, so every entry's place is right
  // whenever the registry may change again.
  std::size_t built = 0;
  Chunk* previous = nullptr;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    Chunk& chunk = *it;
    if (chunk.live == 0) {
      it = chunks_.erase(it);
      continue;
    }
    if (previous != nullptr && (chunk.stale || previous->stale) &&
        previous->bytes + chunk.bytes <= chunkBytes_) {
      for (const ReportedReceiver* entry : chunk.entries) {
        if (entry == nullptr) continue;
        entry->place.chunk = previous;  // its slot is set when `previous` is built again
        previous->entries.push_back(entry);
      }
      previous->live += chunk.live;
      previous->bytes += chunk.bytes;
      previous->stale = true;
      it = chunks_.erase(it);
      continue;
    }
    if (previous != nullptr && previous->stale) {
      rebuild(*previous);
      if (++built >= chunks) return false;
    }
    previous = &chunk;
    ++it;
  }
  if (previous != nullptr && previous->stale) rebuild(*previous);
  return true;
}

SharedBody IncrementalHealthReport::body() {
  if (body_) return body_;
  buildSome(static_cast<std::size_t>(-1));

  std::vector<std::shared_ptr<const std::string>> owners;
  std::vector<std::string_view> pieces;
  owners.reserve(chunks_.size() + 2);
  pieces.reserve(chunks_.size() + 2);
  owners.push_back(head_);
  pieces.emplace_back(*head_);
  bool ascii = true;
  for (const Chunk& chunk : chunks_) {
    std::string_view text(*chunk.text);
    if (pieces.size() == 1) text.remove_prefix(1);  // no ',' before the first entry
    owners.push_back(chunk.text);
    pieces.push_back(text);
    ascii = ascii && chunk.ascii;
  }
  owners.push_back(tail_);
  pieces.emplace_back(*tail_);
  body_ = SharedBody(std::move(owners), std::move(pieces), ascii);
  return body_;
}

}  // namespace relay
