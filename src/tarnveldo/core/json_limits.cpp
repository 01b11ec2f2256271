#include "tarnveldo/core/json_limits.hpp"

#include <cstring>

namespace tarnveldo::core::json_limits {

void DepthGauge::feed(std::string_view piece) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    if (in_string_) {
      // Skip to the next quote or backslash of the string in one step.
      if (escaped_) {
        escaped_ = false;
        ++p;
        ++column_;
        continue;
      }
      const char* stop = p;
      while (stop < end && *stop != '"' && *stop != '\\' && *stop != '\n') ++stop;
      column_ += static_cast<std::size_t>(stop - p);
      p = stop;
      if (p == end) break;
      if (*p == '"') {
        in_string_ = false;
      } else if (*p == '\\') {
        escaped_ = true;
      } else {
        // A raw line break inside a string is a syntax error the parser reports; count the line.
        ++line_;
        column_ = 0;
        ++p;
        continue;
      }
      ++p;
      ++column_;
      continue;
    }
    const char c = *p++;
    ++column_;
    switch (c) {
      case '"': in_string_ = true; break;
      case '\n':
        ++line_;
        column_ = 0;
        break;
      case '[':
      case '{':
        if (++depth_ > kMaxDepth) {
          throw TooDeep(source_ + ": line " + std::to_string(line_) + ", column " + std::to_string(column_) +
                        ": arrays and objects nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        if (depth_ > 0) --depth_;
        break;
      default: break;
    }
  }
}

void check_depth(std::string_view text, const std::string& source) {
  DepthGauge gauge(source);
  gauge.feed(text);
}

std::string excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back off continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string shorten_error(std::string_view message) {
  for (std::string_view marker : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    const auto at = message.find(marker);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + marker.size();
    // The library ends its message with the quoted token; the token itself may hold quotes.
    const auto close = message.rfind('\'');
    if (close == std::string_view::npos || close < start) continue;
    const std::string_view token = message.substr(start, close - start);
    if (token.size() <= 40) continue;
    return std::string(message.substr(0, start)) + excerpt(token) + "' (" + std::to_string(token.size()) +
           " bytes)" + std::string(message.substr(close + 1));
  }
  return std::string(message);
}

}  // namespace tarnveldo::core::json_limits
