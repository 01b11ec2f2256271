#include "tarnveldo/core/errors.hpp"

namespace tarnveldo {

namespace {
void append_nested(const std::exception& e, std::string& out) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += ": ";
    out += inner.what();
    append_nested(inner, out);
  } catch (...) {
  }
  if (const auto* err = dynamic_cast<const Error*>(&e); err && err->cause()) {
    try {
      std::rethrow_exception(err->cause());
    } catch (const std::exception& inner) {
      out += ": ";
      out += inner.what();
      append_nested(inner, out);
    } catch (...) {
    }
  }
}
}  // namespace

std::string describe_exception(const std::exception& e) {
  std::string out = e.what();
  append_nested(e, out);
  return out;
}

}  // namespace tarnveldo
