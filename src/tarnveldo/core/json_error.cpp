#include "tarnveldo/core/json_error.hpp"

#include <algorithm>
#include <optional>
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

// Reads a document only to learn where its parser stopped with an error.
struct ErrorPlace {
  using Json = nlohmann::json;
  std::optional<std::size_t> position;  // bytes read when the error was found

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
    position = at;
    return false;
  }
};

}  // namespace

std::string json_error_text(const nlohmann::json::exception& error) {
  return json_limits::shorten_error(plain_text(error));
}

std::string json_error_text(const nlohmann::json::exception& error, std::string_view text) {
  std::string plain = json_error_text(error);
  // The library places syntax errors itself, but not a number too large for a double.
  constexpr int kNumberOverflow = 406;
  if (error.id != kNumberOverflow) return plain;
  ErrorPlace place;
  nlohmann::json::sax_parse(text, &place);
  if (!place.position || *place.position > text.size()) return plain;
  const std::string_view before = text.substr(0, *place.position);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + plain;
}

}  // namespace tarnveldo::core
