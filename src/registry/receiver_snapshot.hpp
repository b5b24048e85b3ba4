// A copy of the registry at one moment: receiver URLs with the times of their latest
// registration, in registry order. It is kept in pieces, each an immutable list of consecutive
// entries that may be shared with other snapshots (the in-memory registry hands the same pieces
// to every fan-out while that part of the registry is unchanged). Nothing done to the registry
// afterwards shows in a snapshot.
//
// Entries are read as pairs of the URL and its time; `(*it).first` refers into a piece and stays
// valid as long as the snapshot holds that piece. `releaseBefore` lets a reader that goes through
// the snapshot once drop the pieces behind it, so their memory goes back bit by bit, not all at
// once at the end.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"

namespace relay {

class ReceiverSnapshot {
 public:
  using Entry = std::pair<std::string, WallTime>;
  using value_type = Entry;
  using Urls = std::vector<std::string>;
  using Stamps = std::vector<WallTime>;

  // Consecutive entries: `urls` and `stamps` of the same length, not empty.
  struct Piece {
    std::shared_ptr<const Urls> urls;
    std::shared_ptr<const Stamps> stamps;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = std::pair<const std::string&, WallTime>;
    using pointer = void;

    const_iterator() = default;
    reference operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const {
      return piece_ == other.piece_ && at_ == other.at_;
    }

   private:
    friend class ReceiverSnapshot;
    const_iterator(const std::vector<Piece>* pieces, std::size_t piece, std::size_t at)
        : pieces_(pieces), piece_(piece), at_(at) {}
    const std::vector<Piece>* pieces_ = nullptr;
    std::size_t piece_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  ReceiverSnapshot() = default;
  ReceiverSnapshot(std::initializer_list<Entry> entries);
  explicit ReceiverSnapshot(std::vector<Entry> entries);
  // Empty pieces are left out.
  explicit ReceiverSnapshot(std::vector<Piece> pieces);

  const_iterator begin() const { return {&pieces_, 0, 0}; }
  const_iterator end() const { return {&pieces_, pieces_.size(), 0}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The entry at `index` in registry order (a search over the pieces).
  std::pair<const std::string&, WallTime> operator[](std::size_t index) const;
  void clear();

  const std::vector<Piece>& pieces() const { return pieces_; }
  // Drops every piece that lies wholly before `at`; the entries there must not be read again.
  void releaseBefore(const const_iterator& at);

  friend bool operator==(const ReceiverSnapshot& a, const ReceiverSnapshot& b);

 private:
  std::vector<Piece> pieces_;
  std::vector<std::size_t> starts_;  // index of each piece's first entry
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // pieces dropped from the front
};

}  // namespace relay
