#include "tarnveldo/aws/shared_reads.hpp"

#include <exception>
#include <utility>

#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws {

SharedReads::SharedReads(Predicate shared) : shared_(std::move(shared)) {}

bool SharedReads::shares(const std::string& service, const std::string& operation) const {
  return shared_ && shared_(service, operation);
}

nlohmann::json SharedReads::read(const std::string& key, const std::function<nlohmann::json()>& fetch) {
  std::promise<nlohmann::json> promise;
  std::shared_future<nlohmann::json> reply;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = reads_.try_emplace(key);
    if (inserted) it->second = promise.get_future().share();
    reply = it->second;
    first = inserted;
  }
  if (first) {
    // Asked outside the lock: other reads go on meanwhile, and callers of this one wait on it.
    try {
      promise.set_value(fetch());
    } catch (const std::exception& error) {
      // A failure that may pass is not the read's answer: dropped before the waiting callers
      // hear of it, so that whoever asks from now on sends the read again; but only so many
      // times in one scan, after which it stands for the read like any other failure.
      if (may_pass_when_sent_again(error)) {
        std::lock_guard lock(mutex_);
        if (++failed_asks_[key] < MAX_FAILED_ASKS) reads_.erase(key);
      }
      promise.set_exception(std::current_exception());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  return reply.get();  // a copy of the kept reply, or the kept failure thrown again
}

std::size_t SharedReads::distinct_reads() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

}  // namespace tarnveldo::aws
