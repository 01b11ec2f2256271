#include "tarnveldo/aws/request_slots.hpp"

#include <algorithm>

namespace tarnveldo::aws {

RequestSlots::RequestSlots(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

RequestSlots::Held::~Held() {
  if (slots_) slots_->release();
}

RequestSlots::Held RequestSlots::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return held_ < limit_; });
  ++held_;
  most_held_ = std::max(most_held_, held_);
  return Held(this);
}

void RequestSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --held_;
  }
  freed_.notify_one();
}

std::size_t RequestSlots::most_held() const {
  std::lock_guard lock(mutex_);
  return most_held_;
}

}  // namespace tarnveldo::aws
