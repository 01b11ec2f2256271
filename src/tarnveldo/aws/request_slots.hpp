#pragma once
// A bound on the requests one scan has on the wire at once, whichever of its threads send them.
// A request holds a slot from the moment it is sent until its answer (or failure) is in; the
// pauses between attempts and the waits for a read another thread sent hold none.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarnveldo::aws {

class RequestSlots {
 public:
  // `limit`: the most requests in flight at once; at least 1 (0 is taken as 1).
  explicit RequestSlots(std::size_t limit);
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

  // One slot, given back when the holder goes out of scope. An empty holder holds nothing.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class RequestSlots;
    explicit Held(RequestSlots* slots) : slots_(slots) {}
    RequestSlots* slots_ = nullptr;
  };

  // Waits until a slot is free and takes it. Thread-safe.
  Held acquire();

  std::size_t limit() const { return limit_; }
  // The most slots ever held at once.
  std::size_t most_held() const;

 private:
  void release();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
};

}  // namespace tarnveldo::aws
