#include "tarnveldo/core/json_error.hpp"

#include <string_view>

#include "tarnveldo/core/json_limits.hpp"

namespace tarnveldo::core {

namespace {

std::string plain_text(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  // "[json.exception.<kind>.<id>] "
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // "parse error at line L, column C: syntax error while parsing <what> - <problem>"
  constexpr std::string_view kAt = "parse error at ";
  if (!text.starts_with(kAt)) return std::string(text);
  text.remove_prefix(kAt.size());
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, colon));
  std::string_view problem = text.substr(colon + 2);
  if (problem.starts_with("syntax error while parsing ")) {
    if (const auto dash = problem.find(" - "); dash != std::string_view::npos) problem.remove_prefix(dash + 3);
  }
  out += ": ";
  out += problem;
  return out;
}

}  // namespace

std::string json_error_text(const nlohmann::json::exception& error) {
  return json_limits::shorten_error(plain_text(error));
}

}  // namespace tarnveldo::core
