#include "tarnveldo/core/pyformat.hpp"

#include <cmath>
#include <cstdio>
#include <locale>
#include <vector>

#include "tarnveldo/core/json_text.hpp"

namespace tarnveldo::core::pyformat {

namespace {

// Inserts a comma between every three digits of the leading run of digits of `number`
// (which may start with '-').
std::string group_integer_part(const std::string& number) {
  size_t start = (!number.empty() && number[0] == '-') ? 1 : 0;
  size_t end = start;
  while (end < number.size() && number[end] >= '0' && number[end] <= '9') ++end;
  std::string out = number.substr(0, start);
  size_t digits = end - start;
  for (size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += number[start + i];
  }
  out.append(number, end, std::string::npos);
  return out;
}

}  // namespace

std::string fixed(double x, int decimals, bool thousands) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  // glibc prints the exact binary value and breaks exact ties to even: the same digits as
  // Python's float formatting.
  // Room for the 309 integer digits of the largest double, the sign, the point and the decimals.
  std::vector<char> buf(static_cast<size_t>(decimals) + 320);
  int written = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
  std::string text(buf.data(), written > 0 ? static_cast<size_t>(written) : 0);
  return thousands ? group_integer_part(text) : text;
}

namespace {

class CaseMap {
 public:
  CaseMap() {
    try {
      locale_ = std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      locale_ = std::locale::classic();  // ASCII case mapping only
    }
    ctype_ = &std::use_facet<std::ctype<wchar_t>>(locale_);
  }
  char32_t upper(char32_t c) const { return static_cast<char32_t>(ctype_->toupper(static_cast<wchar_t>(c))); }
  char32_t lower(char32_t c) const { return static_cast<char32_t>(ctype_->tolower(static_cast<wchar_t>(c))); }
  // Lower-case, upper-case and title-case letters are the characters with a case mapping.
  bool cased(char32_t c) const {
    return upper(c) != c || lower(c) != c || title_digraph(c) != 0 || c == 0x00DF;
  }

  // The four Latin digraphs whose title case differs from their upper case; 0 for others.
  static char32_t title_digraph(char32_t c) {
    if (c >= 0x01C4 && c <= 0x01C6) return 0x01C5;
    if (c >= 0x01C7 && c <= 0x01C9) return 0x01C8;
    if (c >= 0x01CA && c <= 0x01CC) return 0x01CB;
    if (c >= 0x01F1 && c <= 0x01F3) return 0x01F2;
    return 0;
  }

 private:
  std::locale locale_;
  const std::ctype<wchar_t>* ctype_ = nullptr;
};

const CaseMap& case_map() {
  static const CaseMap map;
  return map;
}

}  // namespace

std::string title(std::string_view text) {
  static_assert(sizeof(wchar_t) == 4, "wide characters must hold a whole code point");
  const CaseMap& cm = case_map();
  std::string out;
  out.reserve(text.size());
  bool previous_cased = false;
  size_t i = 0;
  while (i < text.size()) {
    auto decoded = json_text::try_decode_utf8(text, i);
    if (!decoded) {
      out += text[i++];
      previous_cased = false;
      continue;
    }
    const char32_t c = *decoded;
    if (previous_cased) {
      json_text::append_utf8(out, cm.lower(c));
    } else if (c == 0x00DF) {  // sharp s title-cases to "Ss"
      out += "Ss";
    } else if (char32_t t = CaseMap::title_digraph(c)) {
      json_text::append_utf8(out, t);
    } else {
      json_text::append_utf8(out, cm.upper(c));
    }
    previous_cased = cm.cased(c);
  }
  return out;
}

namespace {

// Applies `map` to every code point of `text`.
template <class Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto decoded = json_text::try_decode_utf8(text, i);
    if (!decoded) {
      out += text[i++];
      continue;
    }
    map(*decoded, out);
  }
  return out;
}

}  // namespace

std::string upper(std::string_view text) {
  const CaseMap& cm = case_map();
  return map_code_points(text, [&cm](char32_t c, std::string& out) {
    if (c == 0x00DF) {
      out += "SS";
    } else {
      json_text::append_utf8(out, cm.upper(c));
    }
  });
}

std::string lower(std::string_view text) {
  const CaseMap& cm = case_map();
  return map_code_points(text, [&cm](char32_t c, std::string& out) { json_text::append_utf8(out, cm.lower(c)); });
}

}  // namespace tarnveldo::core::pyformat
