/*
 * Builds a snapshot straight from a whole read's reply. The URLs arrive first and go into an
 * open-addressed hash index. The stamps reply's alternating URL and score parts are then matched
 * to them through that index. Last, the entries are drained in arrival order into chunks of
 * kSnapshotChunkEntries, with stamped entries going to the snapshot and unstamped ones set aside.
 */
#include "registry/redis/snapshot_reader.hpp"

#include <charconv>
#include <functional>
#include <memory>
#include <utility>

#include "registry/snapshot_chunks.hpp"

namespace relay {

// Integer scores parse exactly. A score such as "1.5e+15" fails the integer parse and falls back
// to a double, truncated toward zero.
WallTime stampOfScore(std::string_view text) {
  std::int64_t whole = 0;
  const char* end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(text.data(), end, whole); ec == std::errc() && p == end) {
    return WallTime{std::chrono::microseconds{whole}};
  }
  double value = 0;
  std::from_chars(text.data(), end, value);
  return WallTime{std::chrono::microseconds{static_cast<std::int64_t>(value)}};
}

namespace {

std::uint64_t hashOf(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

}  // namespace

void SnapshotReader::makeIndex(std::size_t entries) {
  // The table is a power of two, at least 16 and at least twice the entries, so the load stays at
  // half or below: 20 entries give 64.
  std::size_t size = 16;
  while (size < 2 * entries) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < urls_.size(); ++i) index(i);
}

void SnapshotReader::index(std::size_t entry) {
  const std::uint64_t hash = hashOf(urls_[entry]);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) {
      // A slot packs the hash's upper 32 bits with entry+1, so zero always marks an empty slot.
      slots_[at] = (hash & 0xffffffff00000000u) | (entry + 1);
      return;
    }
  }
}

std::size_t SnapshotReader::find(std::string_view url) const {
  if (slots_.empty()) return urls_.size();
  const std::uint64_t hash = hashOf(url);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    // A slot whose upper hash bits differ is skipped without a string comparison.
    if ((slot & 0xffffffff00000000u) != (hash & 0xffffffff00000000u)) continue;
    const std::size_t entry = (slot & 0xffffffffu) - 1;
    if (urls_[entry] == url) return entry;
  }
  // Not found is given as urls_.size(), the same sentinel that `pending_` uses.
  return urls_.size();
}

void SnapshotReader::urls(std::size_t count) {
  urls_.clear();
  urls_.reserve(count);
  makeIndex(count);
}

void SnapshotReader::url(std::string_view url) {
  urls_.emplace_back(url);
  // When more URLs arrive than were announced, the index is rebuilt larger to keep the load at
  // half.
  if (2 * urls_.size() > slots_.size()) {
    makeIndex(urls_.size());  // more than announced
  } else {
    index(urls_.size() - 1);
  }
}

void SnapshotReader::stamps(std::size_t) {
  // The stamps are sized to the URLs already read, so the URL list must come before the stamps.
  stamps_.assign(urls_.size(), WallTime{});
  stamped_.assign(urls_.size(), false);
  pending_ = urls_.size();
}

void SnapshotReader::stampPart(std::size_t index, std::string_view text) {
  // Even parts are URLs and odd parts their scores. A score whose URL is not in the list is
  // dropped, because `pending_` stays at the sentinel.
  if (index % 2 == 0) {
    pending_ = find(text);
  } else if (pending_ < urls_.size()) {
    stamps_[pending_] = stampOfScore(text);
    stamped_[pending_] = true;
    pending_ = urls_.size();
  }
}

bool SnapshotReader::drainSome(const Put& put, std::size_t entries) {
  if (!draining_) {
    draining_ = true;
    // The index is freed at the first drain, since moving URLs out would empty the strings it
    // refers to. The stamps are sized here in case no stamps reply came.
    slots_ = {};
    if (stamped_.size() != urls_.size()) stamped_.assign(urls_.size(), false);
    if (stamps_.size() != urls_.size()) stamps_.assign(urls_.size(), WallTime{});
  }
  // `given` counts only stamped entries, so unstamped ones do not use up the slice.
  for (std::size_t given = 0; drained_ < urls_.size() && given < entries; ++drained_) {
    if (stamped_[drained_]) {
      put(std::move(urls_[drained_]), stamps_[drained_]);
      ++given;
    } else {
      unstamped_.push_back(std::move(urls_[drained_]));
    }
  }
  if (drained_ < urls_.size()) return false;
  urls_ = {};
  return true;
}

std::vector<std::string> SnapshotReader::unstamped() && {
  return std::move(unstamped_);
}

SnapshotReader::Read SnapshotReader::finish() && {
  Read out;
  std::vector<ReceiverSnapshot::Piece> pieces;
  ReceiverSnapshot::Urls urls;
  ReceiverSnapshot::Stamps stamps;
  const auto seal = [&] {
    if (urls.empty()) return;
    pieces.push_back({std::make_shared<const ReceiverSnapshot::Urls>(std::move(urls)),
                      std::make_shared<const ReceiverSnapshot::Stamps>(std::move(stamps))});
    urls = {};
    stamps = {};
  };
  const Put put = [&](std::string url, WallTime stamped) {
    if (urls.empty()) {
      urls.reserve(kSnapshotChunkEntries);
      stamps.reserve(kSnapshotChunkEntries);
    }
    urls.push_back(std::move(url));
    stamps.push_back(stamped);
    // A full chunk is sealed at once, so every piece except the last holds exactly
    // kSnapshotChunkEntries.
    if (urls.size() == kSnapshotChunkEntries) seal();
  };
  // `finish` drains everything in one go, without letting the loop run in between.
  while (!drainSome(put, kSnapshotChunkEntries)) {
  }
  seal();
  out.unstamped = std::move(*this).unstamped();
  out.snapshot = ReceiverSnapshot(std::move(pieces));
  return out;
}

}  // namespace relay
