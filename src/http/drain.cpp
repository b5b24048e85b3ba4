#include "http/drain.hpp"

#include <utility>
#include <vector>

namespace relay {

Drain::Enrolment::Enrolment(Enrolment&& other) noexcept
    : drain_(std::exchange(other.drain_, nullptr)), id_(other.id_) {}

Drain::Enrolment& Drain::Enrolment::operator=(Enrolment&& other) noexcept {
  if (this != &other) {
    if (drain_ != nullptr) drain_->hooks_.erase(id_);
    drain_ = std::exchange(other.drain_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Drain::Enrolment::~Enrolment() {
  if (drain_ != nullptr) drain_->hooks_.erase(id_);
}

Drain::Request::Request(Drain* drain) : drain_(drain) {
  ++drain_->underWay_;
}

Drain::Request::~Request() {
  drain_->requestEnded();
}

Drain::Enrolment Drain::enrol(Hook onStop) {
  if (stopping_) {
    onStop();
    return {};
  }
  const std::uint64_t id = nextId_++;
  hooks_.emplace(id, std::move(onStop));
  return Enrolment(this, id);
}

void Drain::stop(Hook drained) {
  if (stopping_) return;
  stopping_ = true;
  drained_ = std::move(drained);
  // A hook may end an enrolment (its connection closing at once): run them from a copy.
  std::vector<Hook> hooks;
  hooks.reserve(hooks_.size());
  for (auto& [id, hook] : hooks_) hooks.push_back(std::move(hook));
  hooks_.clear();
  for (auto& hook : hooks) hook();
  if (underWay_ == 0 && drained_) std::exchange(drained_, nullptr)();
}

void Drain::requestEnded() {
  --underWay_;
  if (stopping_ && underWay_ == 0 && drained_) std::exchange(drained_, nullptr)();
}

}  // namespace relay
