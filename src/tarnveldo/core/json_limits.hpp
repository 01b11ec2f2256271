#pragma once
// Bounds on the JSON this tool reads and writes: how deeply arrays and objects may nest (every
// document read from a file or a reply is refused beyond it, and no writer goes deeper), and how
// much of a bad token an error message quotes.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::core::json_limits {

// The deepest nesting of arrays and objects in a JSON document: a document whose outermost
// array or object is level 1 may reach level kMaxDepth and no further.
inline constexpr int kMaxDepth = 256;

// A document nested deeper than kMaxDepth. what() is one line: "<source>: line L, column C:
// arrays and objects nested deeper than 256 levels".
class TooDeep : public ValueError {
 public:
  using ValueError::ValueError;
};

// Follows the nesting of a JSON text fed in pieces, without parsing it (brackets inside strings
// do not count), and throws TooDeep at the bracket that opens level kMaxDepth + 1, naming its
// line and column (from 1; the column counts bytes, as the parser's messages do). Linear in the
// text, no recursion. Whatever else is wrong with the text is left to the parser.
class DepthGauge {
 public:
  explicit DepthGauge(std::string source) : source_(std::move(source)) {}
  void feed(std::string_view piece);

 private:
  std::string source_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t line_ = 1;
  std::size_t column_ = 0;  // bytes of the current line consumed so far
};

// DepthGauge over a whole text.
void check_depth(std::string_view text, const std::string& source);

// At most `max` bytes of `text`, cut at a UTF-8 character boundary and then marked with "...".
std::string excerpt(std::string_view text, std::size_t max = 40);

// A JSON library error message with the token it quotes (after "last read: " or "parsing ",
// which the library gives whole, however long) cut to an excerpt.
std::string shorten_error(std::string_view message);

}  // namespace tarnveldo::core::json_limits
