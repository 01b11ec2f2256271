#include "tarnveldo/core/errors.hpp"

#include <string>

namespace tarnveldo {

namespace {
// A cause whose text the message already quotes (errors made as "what failed: <the cause's text>")
// is not repeated; its own causes still are, when they are not quoted either.
void append_cause(const std::exception& inner, std::string& out);

void append_nested(const std::exception& e, std::string& out) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    append_cause(inner, out);
  } catch (...) {
  }
  if (const auto* err = dynamic_cast<const Error*>(&e); err && err->cause()) {
    try {
      std::rethrow_exception(err->cause());
    } catch (const std::exception& inner) {
      append_cause(inner, out);
    } catch (...) {
    }
  }
}

void append_cause(const std::exception& inner, std::string& out) {
  const std::string quoted = std::string(": ") + inner.what();
  if (quoted.size() == 2 || out.find(quoted) == std::string::npos) out += quoted;
  append_nested(inner, out);
}
}  // namespace

std::string describe_exception(const std::exception& e) {
  std::string out = e.what();
  append_nested(e, out);
  return out;
}

}  // namespace tarnveldo
