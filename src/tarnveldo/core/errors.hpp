#pragma once
// Exception hierarchy shared by every module. Each error keeps its message; "raise X from Y"
// becomes std::throw_with_nested or an explicit cause.

#include <exception>
#include <stdexcept>
#include <string>

namespace tarnveldo {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Error(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The error this one was raised from, if any.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

#define TARNVELDO_DEFINE_ERROR(Name, Base) \
  class Name : public Base {               \
   public:                                 \
    using Base::Base;                      \
  };

TARNVELDO_DEFINE_ERROR(ValueError, Error)
TARNVELDO_DEFINE_ERROR(TypeError, Error)
TARNVELDO_DEFINE_ERROR(KeyError, Error)
TARNVELDO_DEFINE_ERROR(PermissionError, Error)
TARNVELDO_DEFINE_ERROR(TimeoutError, Error)
TARNVELDO_DEFINE_ERROR(RuntimeError, Error)
TARNVELDO_DEFINE_ERROR(NotImplementedError, Error)
TARNVELDO_DEFINE_ERROR(FileNotFoundError, Error)
TARNVELDO_DEFINE_ERROR(LlmStoryError, Error)

#undef TARNVELDO_DEFINE_ERROR

// Text of an exception and of every cause beneath it, outermost first, joined by ": ".
std::string describe_exception(const std::exception& e);

}  // namespace tarnveldo
