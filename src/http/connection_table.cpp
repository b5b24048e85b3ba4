/*
 * Keeps each connection's entry in the list of its state, with a map from id to state and list
 * position so a Place can move or remove it. A Place holds only the table and an id, so once its
 * connection was closed to make room it finds no id and does nothing. perSource_ counts entries
 * with a non-empty source and drops a source at zero.
 */
#include "http/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace relay {

std::size_t connectionRoom(std::size_t descriptorLimit, std::size_t reserved) {
  // Example: limit 1000 and reserved 100 give 900; reserved 700 is cut to 500, giving 500.
  return descriptorLimit - std::min(reserved, descriptorLimit / 2);
}

ConnectionTable::Place::Place(Place&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(other.id_) {}

ConnectionTable::Place& ConnectionTable::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place being replaced leaves the table first, as its destructor would.
    if (table_ != nullptr) table_->leave(id_);
    table_ = std::exchange(other.table_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

ConnectionTable::Place::~Place() {
  if (table_ != nullptr) table_->leave(id_);
}

void ConnectionTable::Place::set(State state) {
  if (table_ == nullptr) return;
  const auto it = table_->places_.find(id_);
  if (it == table_->places_.end()) return;
  Where& where = it->second;
  Queue& to = table_->queue(state);
  // splice moves the list node itself, so where.entry still points at it in its new queue.
  to.splice(to.end(), table_->queue(where.state), where.entry);
  where.state = state;
}

ConnectionTable::Queue& ConnectionTable::queue(State state) {
  switch (state) {
    case State::kAwaitingFirst:
      return awaitingFirst_;
    case State::kIdle:
      return idle_;
    case State::kBusy:
      break;
  }
  return busy_;
}

ConnectionTable::Place ConnectionTable::enter(std::string source, Closer close) {
  const std::uint64_t id = nextId_++;
  if (!source.empty()) ++perSource_[source];
  awaitingFirst_.push_back(Entry{id, std::move(source), std::move(close)});
  places_.emplace(id, Where{State::kAwaitingFirst, std::prev(awaitingFirst_.end())});
  return Place(this, id);
}

std::size_t ConnectionTable::from(std::string_view source) const {
  const auto it = perSource_.find(std::string(source));
  return it == perSource_.end() ? 0 : it->second;
}

bool ConnectionTable::closeOne() {
  Queue& from = idle_.empty() ? awaitingFirst_ : idle_;
  if (from.empty()) return false;
  // The closer is moved out first, since forget destroys the entry that holds it.
  Closer close = std::move(from.front().close);
  forget(from, from.begin());
  close();
  return true;
}

void ConnectionTable::leave(std::uint64_t id) {
  const auto it = places_.find(id);
  if (it == places_.end()) return;  // closed to make room
  forget(queue(it->second.state), it->second.entry);
}

void ConnectionTable::forget(Queue& queue, Queue::iterator entry) {
  if (!entry->source.empty()) {
    const auto count = perSource_.find(entry->source);
    if (--count->second == 0) perSource_.erase(count);
  }
  places_.erase(entry->id);
  queue.erase(entry);
}

}  // namespace relay
