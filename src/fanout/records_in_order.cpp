/*
 * Writes a record into the reply once every lower position is written; an early record waits in
 * the position-keyed map, which add drains without a gap after each in-order write.
 */
#include "fanout/records_in_order.hpp"

#include <utility>

namespace relay {

void RecordsInOrder::add(std::size_t position, std::string record) {
  if (position != next_) {
    heldBytes_ += record.capacity();
    held_.emplace(position, std::move(record));
    return;
  }
  write(record);
  for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
    heldBytes_ -= it->second.capacity();
    write(it->second);
  }
}

void RecordsInOrder::write(const std::string& record) {
  reply_.nextRecord().append(record);
  reply_.recordDone();
  ++next_;
}

}  // namespace relay
