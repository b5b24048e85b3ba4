#include "registry/receiver_snapshot.hpp"

#include <algorithm>

namespace relay {

ReceiverSnapshot::const_iterator::reference ReceiverSnapshot::const_iterator::operator*() const {
  const Piece& piece = (*pieces_)[piece_];
  return {(*piece.urls)[at_], (*piece.stamps)[at_]};
}

ReceiverSnapshot::const_iterator& ReceiverSnapshot::const_iterator::operator++() {
  if (++at_ == (*pieces_)[piece_].urls->size()) {
    ++piece_;
    at_ = 0;
  }
  return *this;
}

ReceiverSnapshot::const_iterator ReceiverSnapshot::const_iterator::operator++(int) {
  const_iterator before = *this;
  ++*this;
  return before;
}

ReceiverSnapshot::ReceiverSnapshot(std::initializer_list<Entry> entries)
    : ReceiverSnapshot(std::vector<Entry>(entries)) {}

ReceiverSnapshot::ReceiverSnapshot(std::vector<Entry> entries) {
  if (entries.empty()) return;
  Urls urls;
  Stamps stamps;
  urls.reserve(entries.size());
  stamps.reserve(entries.size());
  for (auto& [url, stamped] : entries) {
    urls.push_back(std::move(url));
    stamps.push_back(stamped);
  }
  *this = ReceiverSnapshot(
      std::vector<Piece>{Piece{std::make_shared<const Urls>(std::move(urls)),
                               std::make_shared<const Stamps>(std::move(stamps))}});
}

ReceiverSnapshot::ReceiverSnapshot(std::vector<Piece> pieces) {
  pieces_.reserve(pieces.size());
  starts_.reserve(pieces.size());
  for (Piece& piece : pieces) {
    if (!piece.urls || piece.urls->empty()) continue;
    starts_.push_back(size_);
    size_ += piece.urls->size();
    pieces_.push_back(std::move(piece));
  }
}

std::pair<const std::string&, WallTime> ReceiverSnapshot::operator[](std::size_t index) const {
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), index);
  const auto piece = static_cast<std::size_t>(after - starts_.begin()) - 1;
  return *const_iterator(&pieces_, piece, index - starts_[piece]);
}

void ReceiverSnapshot::clear() {
  pieces_.clear();
  starts_.clear();
  size_ = 0;
  released_ = 0;
}

void ReceiverSnapshot::releaseBefore(const const_iterator& at) {
  for (; released_ < at.piece_ && released_ < pieces_.size(); ++released_) {
    pieces_[released_] = Piece{};
  }
}

bool operator==(const ReceiverSnapshot& a, const ReceiverSnapshot& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const auto x = *i;
    const auto y = *j;
    if (x.first != y.first || x.second != y.second) return false;
  }
  return true;
}

}  // namespace relay
