#include "http/stop_front.hpp"

#include <utility>
#include <vector>

namespace relay {

StopFront::Enrolment::Enrolment(Enrolment&& other) noexcept
    : front_(std::exchange(other.front_, nullptr)), id_(other.id_) {}

StopFront::Enrolment& StopFront::Enrolment::operator=(Enrolment&& other) noexcept {
  if (this != &other) {
    if (front_ != nullptr) front_->hooks_.erase(id_);
    front_ = std::exchange(other.front_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopFront::Enrolment::~Enrolment() {
  if (front_ != nullptr) front_->hooks_.erase(id_);
}

StopFront::Request::Request(StopFront* front) : front_(front) {
  ++front_->underWay_;
}

StopFront::Request::~Request() {
  front_->requestEnded();
}

StopFront::Enrolment StopFront::enrol(Hook onStop) {
  if (stopping_) {
    onStop();
    return {};
  }
  const std::uint64_t id = nextId_++;
  hooks_.emplace(id, std::move(onStop));
  return Enrolment(this, id);
}

void StopFront::stop(Hook settled) {
  if (stopping_) return;
  stopping_ = true;
  settled_ = std::move(settled);
  // A hook may end an enrolment (its connection closing at once): run them from a copy.
  std::vector<Hook> hooks;
  hooks.reserve(hooks_.size());
  for (auto& [id, hook] : hooks_) hooks.push_back(std::move(hook));
  hooks_.clear();
  for (auto& hook : hooks) hook();
  if (underWay_ == 0 && settled_) std::exchange(settled_, nullptr)();
}

void StopFront::requestEnded() {
  --underWay_;
  if (stopping_ && underWay_ == 0 && settled_) std::exchange(settled_, nullptr)();
}

}  // namespace relay
