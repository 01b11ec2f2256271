#include "tarnveldo/core/pyformat.hpp"

#include <cmath>
#include <cstdio>
#include <locale>
#include <vector>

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

// Decodes one UTF-8 sequence at `i`; returns false (and leaves `i`) for an invalid one.
bool decode_utf8(std::string_view s, size_t& i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
    char32_t c = 0;
    if (!decode_utf8(text, i, c)) {
      out += text[i++];
      previous_cased = false;
      continue;
    }
    if (previous_cased) {
      encode_utf8(cm.lower(c), out);
    } else if (c == 0x00DF) {  // sharp s title-cases to "Ss"
      out += "Ss";
    } else if (char32_t t = CaseMap::title_digraph(c)) {
      encode_utf8(t, out);
    } else {
      encode_utf8(cm.upper(c), out);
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
    char32_t c = 0;
    if (!decode_utf8(text, i, c)) {
      out += text[i++];
      continue;
    }
    map(c, out);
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
      encode_utf8(cm.upper(c), out);
    }
  });
}

std::string lower(std::string_view text) {
  const CaseMap& cm = case_map();
  return map_code_points(text, [&cm](char32_t c, std::string& out) { encode_utf8(cm.lower(c), out); });
}

}  // namespace tarnveldo::core::pyformat
