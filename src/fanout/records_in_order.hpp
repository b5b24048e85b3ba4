// The records of one fan-out whose deliveries run at once (VRX_DELIVERY_CONCURRENCY), written into
// its reply in the snapshot's order whatever order the deliveries end in.
//
// Each receiver of the snapshot has its position, from 0. A record whose every predecessor has
// been written goes into the reply at once, and so do the held records that follow it without a
// gap; any other record is held until then. A held record is already cut to the answer budgets
// (answer_budget.hpp), so what is held is bounded by them, beside one short record per receiver;
// the fan-out charges heldBytes to the memory budget with the reply.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "fanout/reply_text.hpp"

namespace relay {

class RecordsInOrder {
 public:
  // `reply` must outlive this object; records are appended to it as ReplyText::nextRecord says.
  explicit RecordsInOrder(ReplyText& reply) : reply_(reply) {}

  // The record of the receiver at `position`, given once per position.
  void add(std::size_t position, std::string record);

  // Records written into the reply: every position below this one.
  std::size_t written() const { return next_; }
  // Records held for a predecessor, and the bytes they hold.
  std::size_t held() const { return held_.size(); }
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  void write(const std::string& record);

  ReplyText& reply_;
  std::size_t next_ = 0;
  std::map<std::size_t, std::string> held_;
  std::size_t heldBytes_ = 0;
};

}  // namespace relay
