#include "tarnveldo/core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_limits.hpp"

namespace tarnveldo::core::json_text {

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+05"
  bool negative = sci[0] == '-';
  std::string body = negative ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mantissa = body.substr(0, epos);
  int exponent = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
  return out;
}

std::optional<char32_t> try_decode_utf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > text.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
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

namespace {

// The lenient form of try_decode_utf8: an invalid sequence gives U+FFFD and consumes one byte.
char32_t decode(std::string_view text, size_t& i) {
  if (auto cp = try_decode_utf8(text, i)) return *cp;
  ++i;
  return 0xFFFD;
}


void append_u_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

// Printable ASCII other than the quote and the backslash: written as it is.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Most text is plain ASCII: copy each run of it at once.
    size_t run = i;
    while (run < n && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    char32_t cp = decode(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (cp < 0x7F || (!ensure_ascii && cp >= 0x7F)) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  }
  out += '"';
}

template <class Json>
class Writer {
 public:
  explicit Writer(const Options& o) : opt_(o), item_sep_(item_sep()) {}

  // Recursive, and so bounded: a container below json_limits::kMaxDepth levels is refused.
  void write(const Json& v, int depth) {
    if ((v.is_array() || v.is_object()) && depth >= json_limits::kMaxDepth) {
      throw ValueError("a JSON value nested deeper than " + std::to_string(json_limits::kMaxDepth) +
                       " levels cannot be written");
    }
    switch (v.type()) {
      case nlohmann::json::value_t::null: out += "null"; break;
      case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: out += float_repr(v.template get<double>()); break;
      case nlohmann::json::value_t::string: append_quoted(out, v.template get_ref<const std::string&>(), opt_.ensure_ascii); break;
      case nlohmann::json::value_t::array: write_array(v, depth); break;
      case nlohmann::json::value_t::object: write_object(v, depth); break;
      case nlohmann::json::value_t::binary: out += "null"; break;
      case nlohmann::json::value_t::discarded: break;
    }
  }

  std::string out;

 private:
  void newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth * opt_.indent), ' ');
  }

  // With an indent, Python trims the trailing blank of the item separator at line ends.
  std::string item_sep() const {
    if (opt_.indent < 0) return opt_.item_separator;
    std::string s = opt_.item_separator;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void write_array(const Json& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& el : v) {
      if (!first) out += item_sep_;
      first = false;
      if (opt_.indent >= 0) newline(depth + 1);
      write(el, depth + 1);
    }
    if (opt_.indent >= 0) newline(depth);
    out += ']';
  }

  void write_object(const Json& v, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (opt_.sort_keys) {
      // Python sorts str keys by code point, which for valid UTF-8 is byte order.
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (auto& [key, val] : items) {
      if (!first) out += item_sep_;
      first = false;
      if (opt_.indent >= 0) newline(depth + 1);
      append_quoted(out, *key, opt_.ensure_ascii);
      out += opt_.key_separator;
      write(*val, depth + 1);
    }
    if (opt_.indent >= 0) newline(depth);
    out += '}';
  }

  const Options& opt_;
  const std::string item_sep_;
};

template <class Json>
std::string dump_any(const Json& value, const Options& options) {
  Writer<Json> w(options);
  w.write(value, 0);
  return std::move(w.out);
}

Options canonical_options() {
  Options o;
  o.sort_keys = true;
  o.item_separator = ",";
  o.key_separator = ":";
  return o;
}

Options pretty_options(int indent, bool sort_keys) {
  Options o;
  o.indent = indent;
  o.sort_keys = sort_keys;
  return o;
}

}  // namespace

std::string quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  append_quoted(out, text, ensure_ascii);
  return out;
}

std::string dumps(const nlohmann::json& value, const Options& options) { return dump_any(value, options); }
std::string dumps(const nlohmann::ordered_json& value, const Options& options) { return dump_any(value, options); }

std::string canonical(const nlohmann::json& value) { return dump_any(value, canonical_options()); }
std::string canonical(const nlohmann::ordered_json& value) { return dump_any(value, canonical_options()); }

std::string pretty(const nlohmann::json& value, int indent, bool sort_keys) {
  return dump_any(value, pretty_options(indent, sort_keys));
}
std::string pretty(const nlohmann::ordered_json& value, int indent, bool sort_keys) {
  return dump_any(value, pretty_options(indent, sort_keys));
}

void append_pretty(std::string& out, const nlohmann::ordered_json& value, int depth, int indent) {
  const Options options = pretty_options(indent, false);
  Writer<nlohmann::ordered_json> w(options);
  w.out = std::move(out);
  w.write(value, depth);
  out = std::move(w.out);
}

char32_t decode_utf8(std::string_view text, size_t& i) { return decode(text, i); }

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) append_utf8(out, decode(text, i));
  return out;
}

}  // namespace tarnveldo::core::json_text
